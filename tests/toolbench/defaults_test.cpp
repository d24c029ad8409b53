// The settings store: a round trip of every type through the file, defaults for absent keys
// and for hand-edited values that do not read as the asked type, saves that never wait for the
// file, and a folder that cannot be written (read-only, or a full disk).
#include "Defaults.h"
#include "Logger.h"
#include "waitfor.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QLockFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sched.h>
#include <sys/mount.h>
#include <thread>

TEST(Defaults, RoundTripOfEveryTypeThroughTheFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Pathlark.conf"));
    const QVariantMap dict{{QStringLiteral("a"), 1},
                           {QStringLiteral("b"), QStringLiteral("two, \"three\"")},
                           {QStringLiteral("c"), QStringList{QStringLiteral("x")}}};
    const QByteArray data("\x00\x01\xff binary\n", 12);
    {
        Defaults d(path);
        d.saveBool(QStringLiteral("flag"), true);
        d.saveBool(QStringLiteral("off"), false);
        d.saveInteger(QStringLiteral("int"), -1234567890123LL);
        d.saveString(QStringLiteral("text"), QStringLiteral("héllo, wörld = ; # [x]"));
        d.saveString(QStringLiteral("empty"), QString());
        d.saveString(QStringLiteral("at"), QStringLiteral("@Invalid()"));
        d.saveDouble(QStringLiteral("double"), 0.1 + 0.2);
        d.saveDouble(QStringLiteral("nan"), std::nan(""));
        d.saveStringArray(QStringLiteral("list"),
                          {QStringLiteral("a,b"), QString(), QStringLiteral("c")});
        d.saveStringArray(QStringLiteral("one"), {QStringLiteral("only")});
        d.saveStringArray(QStringLiteral("none"), {});
        d.saveColor(QStringLiteral("colour"), QColor(10, 20, 30, 40));
        d.saveData(QStringLiteral("data"), data);
        d.saveTimeval(QStringLiteral("when"), Timeval(timeval{1700000000, 123456}));
        d.saveDictionary(QStringLiteral("dict"), dict);
    }
    Defaults d(path); // a fresh reader of the same file
    EXPECT_TRUE(d.loadBool(QStringLiteral("flag"), false));
    EXPECT_FALSE(d.loadBool(QStringLiteral("off"), true));
    EXPECT_EQ(d.loadInteger(QStringLiteral("int"), 0), -1234567890123LL);
    EXPECT_EQ(d.loadString(QStringLiteral("text"), {}), QStringLiteral("héllo, wörld = ; # [x]"));
    EXPECT_EQ(d.loadString(QStringLiteral("empty"), QStringLiteral("def")), QString());
    EXPECT_EQ(d.loadString(QStringLiteral("at"), {}), QStringLiteral("@Invalid()"));
    EXPECT_EQ(d.loadDouble(QStringLiteral("double"), 0), 0.1 + 0.2);
    EXPECT_TRUE(std::isnan(d.loadDouble(QStringLiteral("nan"), 0)));
    EXPECT_EQ(d.loadStringArray(QStringLiteral("list"), {}),
              (QStringList{QStringLiteral("a,b"), QString(), QStringLiteral("c")}));
    EXPECT_EQ(d.loadStringArray(QStringLiteral("one"), {}), QStringList{QStringLiteral("only")});
    ASSERT_TRUE(d.loadStringArray(QStringLiteral("none")).has_value());
    EXPECT_TRUE(d.loadStringArray(QStringLiteral("none"))->isEmpty());
    EXPECT_EQ(d.loadColor(QStringLiteral("colour"), Qt::red), QColor(10, 20, 30, 40));
    EXPECT_EQ(d.loadData(QStringLiteral("data"), {}), data);
    EXPECT_EQ(d.loadTimeval(QStringLiteral("when"), Timeval()).usec(), 1700000000123456LL);
    EXPECT_EQ(d.loadDictionary(QStringLiteral("dict"), {}), dict);
}

TEST(Defaults, AbsentKeysLoadTheDefault)
{
    QTemporaryDir dir;
    Defaults d(dir.filePath(QStringLiteral("x.conf")));
    EXPECT_TRUE(d.loadBool(QStringLiteral("k"), true));
    EXPECT_EQ(d.loadInteger(QStringLiteral("k"), 9), 9);
    EXPECT_EQ(d.loadString(QStringLiteral("k"), QStringLiteral("d")), QStringLiteral("d"));
    EXPECT_EQ(d.loadDouble(QStringLiteral("k"), 2.5), 2.5);
    EXPECT_FALSE(d.loadStringArray(QStringLiteral("k")).has_value());
    EXPECT_EQ(d.loadColor(QStringLiteral("k"), Qt::blue), QColor(Qt::blue));
    EXPECT_EQ(d.loadData(QStringLiteral("k"), "z"), QByteArray("z"));
    EXPECT_EQ(d.loadTimeval(QStringLiteral("k"), Timeval::fromUsec(5)).usec(), 5);
    EXPECT_TRUE(d.loadDictionary(QStringLiteral("k"), {}).isEmpty());
    d.saveInteger(QStringLiteral("k"), 1);
    d.remove(QStringLiteral("k"));
    EXPECT_EQ(d.loadInteger(QStringLiteral("k"), 9), 9);
    // A removal takes the keys under it too; "/" and doubled slashes are the file's own keys.
    d.saveInteger(QStringLiteral("g/a"), 1);
    d.saveInteger(QStringLiteral("/g//b/"), 2);
    EXPECT_EQ(d.loadInteger(QStringLiteral("g/b"), 9), 2);
    d.saveInteger(QStringLiteral("gh"), 3);
    d.remove(QStringLiteral("g"));
    EXPECT_FALSE(d.contains(QStringLiteral("g/a")));
    EXPECT_FALSE(d.contains(QStringLiteral("g/b")));
    EXPECT_TRUE(d.contains(QStringLiteral("gh")));
    d.sync();
    Defaults again(dir.filePath(QStringLiteral("x.conf")));
    EXPECT_FALSE(again.contains(QStringLiteral("g/b")));
    EXPECT_EQ(again.loadInteger(QStringLiteral("gh"), 9), 3);
}

TEST(Defaults, HandEditedValuesThatDoNotReadLoadTheDefault)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("edited.conf"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[General]\nflag=maybe\nint=12abc\ndouble=1.5.2\ncolour=notacolour\n"
            "when=soon\ndata=plain\ndict=plain\n");
    f.close();
    Defaults d(path);
    EXPECT_TRUE(d.loadBool(QStringLiteral("flag"), true));
    EXPECT_EQ(d.loadInteger(QStringLiteral("int"), 7), 7);
    EXPECT_EQ(d.loadDouble(QStringLiteral("double"), 0.5), 0.5);
    EXPECT_EQ(d.loadColor(QStringLiteral("colour"), Qt::green), QColor(Qt::green));
    EXPECT_EQ(d.loadTimeval(QStringLiteral("when"), Timeval::fromUsec(3)).usec(), 3);
    EXPECT_EQ(d.loadData(QStringLiteral("data"), "d"), QByteArray("d"));
    EXPECT_TRUE(d.loadDictionary(QStringLiteral("dict"), {}).isEmpty());
}

TEST(Defaults, SharedStoreLivesUnderXdgConfigHome)
{
    QTemporaryDir dir;
    setenv("XDG_CONFIG_HOME", dir.path().toUtf8().constData(), 1);
    EXPECT_EQ(Defaults::defaultPath(), dir.path() + QStringLiteral("/Pathlark/Pathlark.conf"));
    Defaults::shared().saveString(QStringLiteral("probe"), QStringLiteral("v"));
    EXPECT_TRUE(waitFor(
        [&] { return QFile::exists(dir.path() + QStringLiteral("/Pathlark/Pathlark.conf")); }));
    // The file shows before the writer is done with it: the folder goes only once it is.
    Defaults::shared().sync();
}

TEST(Defaults, ABatchWritesTheFileOnceAtItsEnd)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Pathlark.conf"));
    Defaults d(path);
    // The file's own text: another store of this process would share the unwritten changes.
    const auto onDisk = [&](const QString &key) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return QString();
        for (const QByteArray &line : f.readAll().split('\n'))
            if (line.startsWith(key.toUtf8() + '='))
                return QString::fromUtf8(line.mid(key.size() + 1)).trimmed();
        return QString();
    };
    {
        Defaults::Batch outer(d);
        d.saveString(QStringLiteral("a"), QStringLiteral("1"));
        {
            Defaults::Batch inner(d);
            d.saveString(QStringLiteral("b"), QStringLiteral("2"));
        }
        // Read back at once in this process; not yet in the file.
        EXPECT_EQ(d.loadString(QStringLiteral("b"), {}), QStringLiteral("2"));
        EXPECT_TRUE(onDisk(QStringLiteral("a")).isEmpty());
    }
    EXPECT_TRUE(waitFor([&] { return onDisk(QStringLiteral("b")) == QStringLiteral("2"); }));
    EXPECT_EQ(onDisk(QStringLiteral("a")), QStringLiteral("1"));
    // Without a batch the writer puts a save in the file by itself.
    d.saveString(QStringLiteral("c"), QStringLiteral("3"));
    EXPECT_TRUE(waitFor([&] { return onDisk(QStringLiteral("c")) == QStringLiteral("3"); }));
}

// A save touches only memory: while the file is locked by another writer, saves and removals
// return and read back at once, and the file gets them once it is free again. sync() waits for
// that, and so does the end of the store (a quit).
TEST(Defaults, SavesNeverWaitForTheFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Pathlark.conf"));
    const auto onDisk = [&] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    {
        Defaults d(path);
        d.saveString(QStringLiteral("old"), QStringLiteral("1"));
        d.sync();
        ASSERT_TRUE(onDisk().contains("old=1"));

        QLockFile lock(path + QStringLiteral(".lock"));
        ASSERT_TRUE(lock.tryLock());
        d.saveString(QStringLiteral("a"), QStringLiteral("x"));
        {
            const Defaults::Batch once(d);
            d.saveInteger(QStringLiteral("b"), 2);
        }
        d.remove(QStringLiteral("old"));
        EXPECT_EQ(d.loadString(QStringLiteral("a"), {}), QStringLiteral("x"));
        EXPECT_EQ(d.loadInteger(QStringLiteral("b"), 0), 2);
        EXPECT_FALSE(d.contains(QStringLiteral("old")));
        EXPECT_FALSE(onDisk().contains("a=x")) << "a save waited for the locked file";
        lock.unlock();
        d.sync();
        const QByteArray text = onDisk();
        EXPECT_TRUE(text.contains("a=x")) << text.constData();
        EXPECT_TRUE(text.contains("b=2")) << text.constData();
        EXPECT_FALSE(text.contains("old=")) << text.constData();

        // Saved just before the store ends: the end writes it.
        d.saveString(QStringLiteral("last"), QStringLiteral("y"));
    }
    EXPECT_TRUE(onDisk().contains("last=y"));
}

namespace
{
enum class Unwritable { readOnly, full };

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs `body` on a thread of its own in a private mount namespace where `folder` cannot be
// written: a read-only bind of itself, or a small file system holding a copy of what the folder
// had and filled up. Root passes a folder's mode bits, so only a mount stops it. The threads
// `body` starts share the namespace; the test's other threads never see it. `body` gets the
// means to make the folder writable again.
void withUnwritableFolder(const QString &folder, Unwritable how,
                          const std::function<void(const std::function<void()> &)> &body)
{
    std::thread t([&] {
        const QByteArray dir = folder.toLocal8Bit();
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ADD_FAILURE() << "no private mount namespace: " << strerror(errno);
            return;
        }
        std::function<void()> makeWritable;
        if (how == Unwritable::readOnly) {
            ASSERT_EQ(mount(dir, dir, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
            ASSERT_EQ(mount(nullptr, dir, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
                << strerror(errno);
            makeWritable = [dir] {
                ASSERT_EQ(mount(nullptr, dir, nullptr, MS_BIND | MS_REMOUNT, nullptr), 0)
                    << strerror(errno);
            };
        } else {
            QHash<QString, QByteArray> files;
            for (const QString &name : QDir(folder).entryList(QDir::Files))
                files.insert(name, fileBytes(folder + QLatin1Char('/') + name));
            ASSERT_EQ(mount("tmpfs", dir, "tmpfs", 0, "size=64k"), 0) << strerror(errno);
            for (auto it = files.cbegin(); it != files.cend(); ++it) {
                QFile f(folder + QLatin1Char('/') + it.key());
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                f.write(it.value());
            }
            const QString filler = folder + QStringLiteral("/filler");
            QFile f(filler);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
            while (f.write(QByteArray(512, 'x')) > 0) {
            }
            f.close();
            makeWritable = [filler] { QFile::remove(filler); };
        }
        body(makeWritable);
    });
    t.join();
}
} // namespace

// A folder that cannot be written: the file stays as it was, the store keeps one change per key
// however often it is saved (the latest, read back at once), the first failure is told once with
// the system's reason however often the write is tried again, and once the folder can be written
// the latest values reach the file.
TEST(Defaults, AFolderThatCannotBeWrittenKeepsOneChangePerKeyAndTellsOnce)
{
    QTemporaryDir state; // the log's folder
    setenv("XDG_STATE_HOME", state.path().toUtf8().constData(), 1);
    for (const auto &[how, reason] : {std::pair{Unwritable::readOnly, "Read-only file system"},
                                      std::pair{Unwritable::full, "No space left on device"}}) {
        SCOPED_TRACE(reason);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Pathlark.conf"));
        {
            Defaults d(path);
            d.saveString(QStringLiteral("kept"), QStringLiteral("old"));
            d.saveString(QStringLiteral("g/a"), QStringLiteral("old"));
        }
        const QByteArray before = fileBytes(path);
        ASSERT_TRUE(before.contains("kept=old"));
        withUnwritableFolder(dir.path(), how, [&](const std::function<void()> &makeWritable) {
            std::mutex mutex;
            QStringList told;
            Defaults d(path);
            d.setProblemHandler([&](const QString &why) {
                std::lock_guard<std::mutex> hold(mutex);
                told << why;
            });
            const int writes = 20000;
            for (int i = 0; i < writes; ++i) {
                d.saveInteger(QStringLiteral("count"), i);
                d.saveString(QStringLiteral("g/a"), QString::number(i));
                if (i % 5000 == 0)
                    d.sync(); // tried again now, not a few seconds later
            }
            d.remove(QStringLiteral("g"));
            d.saveString(QStringLiteral("g/b"), QStringLiteral("new"));
            d.sync();
            EXPECT_TRUE(waitFor([&] {
                std::lock_guard<std::mutex> hold(mutex);
                return !told.isEmpty();
            }));
            {
                std::lock_guard<std::mutex> hold(mutex);
                ASSERT_EQ(told.size(), 1) << told.join(QLatin1Char('\n')).toStdString();
                EXPECT_TRUE(told.first().startsWith(path + QStringLiteral(": ")))
                    << told.first().toStdString();
                EXPECT_TRUE(told.first().contains(QLatin1String(reason)))
                    << told.first().toStdString();
            }
            EXPECT_EQ(d.problem(), told.first());
            // The count, the group's removal and the save under it.
            EXPECT_EQ(d.pendingCount(), 3u);
            EXPECT_EQ(fileBytes(path), before);
            EXPECT_EQ(d.loadInteger(QStringLiteral("count"), -1), writes - 1);
            EXPECT_FALSE(d.contains(QStringLiteral("g/a")));

            makeWritable();
            d.sync();
            EXPECT_TRUE(d.problem().isEmpty());
            EXPECT_EQ(d.pendingCount(), 0u);
            const QByteArray after = fileBytes(path);
            EXPECT_TRUE(after.contains("count=" + QByteArray::number(writes - 1))) << after.data();
            EXPECT_TRUE(after.contains("kept=old")) << after.data();
            EXPECT_TRUE(after.contains("b=new")) << after.data();
            EXPECT_FALSE(after.contains("a=")) << after.data();
            EXPECT_EQ(told.size(), 1);
        });
        // The log has the failure once, and the end of it.
        const QString log = QString::fromUtf8(fileBytes(Logger::directory() + "/pathlark.log"));
        EXPECT_EQ(log.count("Settings cannot be saved: " + path + ": " + reason), 1)
            << log.toStdString();
        EXPECT_EQ(log.count("Settings are saved again to " + path + "."), 1) << log.toStdString();
    }
    closeLog();
    unsetenv("XDG_STATE_HOME");
}
