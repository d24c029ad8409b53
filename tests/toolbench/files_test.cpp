// Files, paths, the log, associated objects and the try/catch runner.
#include "AssociatedObject.h"
#include "Files.h"
#include "LineReader.h"
#include "Logger.h"
#include "Path.h"
#include "TryCatch.h"

#include <QDir>
#include <QFile>
#include <QObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace
{
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

TEST(SaveAsTextFile, ReadersNeverSeeAPartialFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.txt"));
    const QString a(200000, QLatin1Char('a'));
    const QString b(300000, QLatin1Char('b'));
    ASSERT_FALSE(SaveAsTextFile(path, a));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop) {
            const QByteArray got = readAll(path);
            ++reads;
            if (got != a.toUtf8() && got != b.toUtf8()) {
                ++bad;
            }
        }
    });
    for (int i = 0; i < 60; ++i) {
        ASSERT_FALSE(SaveAsTextFile(path, i % 2 ? a : b));
    }
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

TEST(SaveAsTextFile, ReportsFailureAndLeavesNoTemporaryBehind)
{
    QTemporaryDir dir;
    EXPECT_TRUE(
        SaveAsTextFile(dir.filePath(QStringLiteral("no/such/dir/f.txt")), QStringLiteral("x")));
    EXPECT_TRUE(
        SaveAsTextFile(QUrl(QStringLiteral("http://example.invalid/f")), QStringLiteral("x")));
    const QString path = dir.filePath(QStringLiteral("f.txt"));
    EXPECT_FALSE(SaveAsTextFile(QUrl::fromLocalFile(path), QStringLiteral("ünï\n")));
    EXPECT_EQ(readAll(path), QStringLiteral("ünï\n").toUtf8());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("f.txt")});
}

TEST(LineReader, LinesWithoutTheirEnds)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("lines"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("one\r\ntwo\n\nlast");
    f.close();
    LineReader r(path);
    QStringList got;
    while (auto line = r.readline()) {
        got << *line;
    }
    EXPECT_EQ(got, (QStringList{QStringLiteral("one"), QStringLiteral("two"), QString(),
                                QStringLiteral("last")}));
    EXPECT_FALSE(r.readline().has_value());
    LineReader missing(dir.filePath(QStringLiteral("absent")));
    EXPECT_FALSE(missing.isOpen());
    EXPECT_FALSE(missing.readline().has_value());
}

TEST(Path, ResourcesCacheAndCopy)
{
    QTemporaryDir share, cache;
    setenv("PATHLARK_SHARE_DIR", share.path().toUtf8().constData(), 1);
    setenv("XDG_CACHE_HOME", cache.path().toUtf8().constData(), 1);
    QDir().mkpath(share.filePath(QStringLiteral("scripts")));
    QFile res(share.filePath(QStringLiteral("table.csv")));
    ASSERT_TRUE(res.open(QIODevice::WriteOnly));
    res.write("a,b\n");
    res.close();
    QFile script(share.filePath(QStringLiteral("scripts/update.sh")));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.close();

    EXPECT_EQ(Path::resourceDir(), share.path());
    EXPECT_EQ(Path::resource(QStringLiteral("table"), QStringLiteral("csv")),
              share.filePath(QStringLiteral("table.csv")));
    EXPECT_FALSE(Path::resource(QStringLiteral("absent"), QStringLiteral("csv")).has_value());
    EXPECT_FALSE(Path::resource(QStringLiteral("../etc/passwd")).has_value());
    EXPECT_EQ(Path::script(QStringLiteral("update.sh")),
              share.filePath(QStringLiteral("scripts/update.sh")));

    const auto dir = Path::cache();
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(dir->startsWith(cache.path()));
    const QString copy = *dir + QStringLiteral("/table.csv");
    EXPECT_FALSE(CopyResourceFile(QStringLiteral("table"), QStringLiteral("csv"), copy));
    EXPECT_EQ(readAll(copy), QByteArray("a,b\n"));
    EXPECT_TRUE(CopyResourceFile(QStringLiteral("absent"), QStringLiteral("csv"), copy));
    unsetenv("PATHLARK_SHARE_DIR");
}

// Save and open panels start in the documents folder, or in the home folder when there is none
// (never in the process's working directory).
TEST(Path, PanelsStartInDocumentsElseHome)
{
    QTemporaryDir home, config;
    const QByteArray oldHome = qgetenv("HOME");
    setenv("HOME", home.path().toUtf8().constData(), 1);
    setenv("XDG_CONFIG_HOME", config.path().toUtf8().constData(), 1);
    EXPECT_EQ(Path::documents(), home.path());
    ASSERT_TRUE(QDir(home.path()).mkdir(QStringLiteral("Documents")));
    EXPECT_EQ(Path::documents(), home.filePath(QStringLiteral("Documents")));
    setenv("HOME", oldHome.constData(), 1);
    unsetenv("XDG_CONFIG_HOME");
}

TEST(Log, AppendsOneLinePerMessageUnderXdgStateHome)
{
    QTemporaryDir state;
    setenv("XDG_STATE_HOME", state.path().toUtf8().constData(), 1);
    const QString path = state.path() + QStringLiteral("/pathlark/pathlark.log");
    EXPECT_EQ(Logger::directory() + QLatin1Char('/') + Logger::TMP_LOG, path);
    ASSERT_TRUE(log(QStringLiteral("first")));
    ASSERT_TRUE(log(QStringLiteral("two\nlines"), Logger::TMP_LOG));
    closeLog();
    ASSERT_TRUE(log(QStringLiteral("after close")));
    closeLog();
    const QList<QByteArray> lines = readAll(path).split('\n');
    ASSERT_EQ(lines.size(), 4); // three lines and the empty rest after the last line end
    EXPECT_TRUE(lines[0].endsWith(" first"));
    EXPECT_TRUE(lines[1].endsWith(" two lines"));
    EXPECT_TRUE(lines[2].endsWith(" after close"));
}

TEST(AssociatedObject, StoredBesideAnObjectAndGoneWithIt)
{
    int plain = 0;
    associateObject(&plain, QStringLiteral("k"), 5);
    EXPECT_EQ(std::any_cast<int>(associatedObject(&plain, QStringLiteral("k"))), 5);
    EXPECT_FALSE(associatedObject(&plain, QStringLiteral("other")).has_value());
    removeAssociatedObjects(&plain);
    EXPECT_FALSE(associatedObject(&plain, QStringLiteral("k")).has_value());

    auto *obj = new QObject;
    const void *raw = obj;
    associateObject(obj, QStringLiteral("k"), QStringLiteral("v"));
    EXPECT_EQ(std::any_cast<QString>(associatedObject(raw, QStringLiteral("k"))),
              QStringLiteral("v"));
    delete obj;
    EXPECT_FALSE(associatedObject(raw, QStringLiteral("k")).has_value());

    int x = 3;
    EXPECT_EQ(bridge_ptr_to_obj<int>(bridge_obj_to_ptr(&x)), &x);
}

TEST(TryCatch, RunsCatchAndFinally)
{
    QStringList order;
    TryCatch(
        [&] {
            order << QStringLiteral("try");
            throw std::runtime_error("boom");
        },
        [&](const std::exception_ptr &e) { order << exceptionText(e); },
        [&] { order << QStringLiteral("finally"); });
    EXPECT_EQ(order, (QStringList{QStringLiteral("try"), QStringLiteral("boom"),
                                  QStringLiteral("finally")}));
    order.clear();
    TryCatch([&] { order << QStringLiteral("try"); },
             [&](const std::exception_ptr &) { order << QStringLiteral("catch"); },
             [&] { order << QStringLiteral("finally"); });
    EXPECT_EQ(order, (QStringList{QStringLiteral("try"), QStringLiteral("finally")}));
}
