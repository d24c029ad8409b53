// The settings table: it writes the file key-by-key saves write, loads what they wrote, and
// keeps the default of a row whose stored value is absent or does not read as its type.
#include "SettingsTable.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace
{
// One value of every kind a window keeps.
struct Values {
    bool flag = true;
    int count = 10;
    qint64 big = 5;
    double scale = 0.25;
    QString name = QStringLiteral("ssid");
    QStringList list = {QStringLiteral("a")};
    QColor colour = Qt::blue;
    QByteArray data = "d";
    QVariantMap map = {{QStringLiteral("k"), QStringLiteral("v")}};
};

SettingsTable tableOf(Values &v)
{
    const Values def;
    SettingsTable t;
    t.add(
         QStringLiteral("T_flag"), def.flag, [&] { return v.flag; }, [&](bool x) { v.flag = x; })
        .add(
            QStringLiteral("T_count"), def.count, [&] { return v.count; },
            [&](int x) { v.count = x; })
        .add(
            QStringLiteral("T_big"), def.big, [&] { return v.big; }, [&](qint64 x) { v.big = x; })
        .add(
            QStringLiteral("T_scale"), def.scale, [&] { return v.scale; },
            [&](double x) { v.scale = x; })
        .add(
            QStringLiteral("T_name"), def.name, [&] { return v.name; },
            [&](const QString &x) { v.name = x; })
        .add(
            QStringLiteral("T_list"), def.list, [&] { return v.list; },
            [&](const QStringList &x) { v.list = x; })
        .add(
            QStringLiteral("T_colour"), def.colour, [&] { return v.colour; },
            [&](const QColor &x) { v.colour = x; })
        .add(
            QStringLiteral("T_data"), def.data, [&] { return v.data; },
            [&](const QByteArray &x) { v.data = x; })
        .add(
            QStringLiteral("T_map"), def.map, [&] { return v.map; },
            [&](const QVariantMap &x) { v.map = x; });
    return t;
}

Values changed()
{
    Values v;
    v.flag = false;
    v.count = -7;
    v.big = qint64(1) << 40;
    v.scale = 3.5;
    v.name = QStringLiteral("name with spaces, commas");
    v.list = {QStringLiteral("x"), QStringLiteral("y z")};
    v.colour = QColor(10, 20, 30, 40);
    v.data = QByteArray("\0\x01 bytes", 8);
    v.map = {{QStringLiteral("8.8.8.8"), QStringLiteral("Google")}, {QStringLiteral("n"), 2}};
    return v;
}

void expectSame(const Values &a, const Values &b)
{
    EXPECT_EQ(a.flag, b.flag);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.big, b.big);
    EXPECT_EQ(a.scale, b.scale);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.list, b.list);
    EXPECT_EQ(a.colour, b.colour);
    EXPECT_EQ(a.data, b.data);
    EXPECT_EQ(a.map, b.map);
}

QByteArray fileText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

// A file written key by key loads through the table, and the table writes that same file back.
TEST(SettingsTable, ReadsAndWritesTheFileOfKeyByKeySaves)
{
    QTemporaryDir dir;
    const QString byKey = dir.filePath(QStringLiteral("bykey.conf"));
    const Values v = changed();
    {
        Defaults d(byKey);
        d.saveBool(QStringLiteral("T_flag"), v.flag);
        d.saveInteger(QStringLiteral("T_count"), v.count);
        d.saveInteger(QStringLiteral("T_big"), v.big);
        d.saveDouble(QStringLiteral("T_scale"), v.scale);
        d.saveString(QStringLiteral("T_name"), v.name);
        d.saveStringArray(QStringLiteral("T_list"), v.list);
        d.saveColor(QStringLiteral("T_colour"), v.colour);
        d.saveData(QStringLiteral("T_data"), v.data);
        d.saveDictionary(QStringLiteral("T_map"), v.map);
    }
    Values loaded;
    {
        Defaults d(byKey);
        tableOf(loaded).load(d);
    }
    expectSame(loaded, v);

    const QString byTable = dir.filePath(QStringLiteral("bytable.conf"));
    {
        Defaults d(byTable);
        tableOf(loaded).save(d);
    }
    EXPECT_EQ(fileText(byTable), fileText(byKey));
    Values again;
    Defaults d(byTable);
    tableOf(again).load(d);
    expectSame(again, v);
}

// Absent keys and hand-edited values that do not read as the row's type keep the defaults; an
// integer beyond int's range is clamped, not wrapped.
TEST(SettingsTable, AbsentOrUnreadableValuesKeepTheDefaults)
{
    struct Case {
        const char *name;
        QByteArray file;
    };
    const Case cases[] = {
        {"empty file", ""},
        {"other keys only", "[General]\nT_other=1\n"},
        // Any text reads as a text or a list: those rows are left out of this case.
        {"unreadable values", "[General]\nT_flag=maybe\nT_count=12abc\nT_big=x\nT_scale=1.5.2\n"
                              "T_colour=notacolour\nT_data=plain\nT_map=plain\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("edited.conf"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.file);
        f.close();
        Values v = changed();
        Defaults d(path);
        tableOf(v).load(d);
        expectSame(v, Values());
    }

    QTemporaryDir dir;
    Defaults d(dir.filePath(QStringLiteral("range.conf")));
    d.saveInteger(QStringLiteral("T_count"), qint64(1) << 40);
    Values v;
    tableOf(v).load(d);
    EXPECT_EQ(v.count, INT_MAX);
}

// A getter that has nothing leaves the stored value; a save puts all its rows in the file at
// once, at its end; a row without a default leaves the window's value while nothing is stored.
TEST(SettingsTable, OptionalRowsAndOneWritePerSave)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Pathlark.conf"));
    Defaults d(path);
    d.saveString(QStringLiteral("T_iface"), QStringLiteral("eth0"));
    d.sync();

    std::optional<QString> iface;
    bool firstOnDiskDuringSave = true;
    bool heldBackDuringSave = false;
    SettingsTable t;
    t.add(
         QStringLiteral("T_first"), 0, [] { return 1; }, [](int) {})
        .add(
            QStringLiteral("T_iface"), QString(), [&] { return iface; }, [](const QString &) {})
        .add(
            QStringLiteral("T_last"), 0,
            [&] {
                // The first row's save waits in memory until the save ends.
                heldBackDuringSave = d.batchOpen();
                firstOnDiskDuringSave = fileText(path).contains("T_first");
                return 2;
            },
            [](int) {});
    t.save(d);
    EXPECT_FALSE(d.batchOpen());
    d.sync();
    EXPECT_TRUE(heldBackDuringSave);
    EXPECT_FALSE(firstOnDiskDuringSave);
    EXPECT_EQ(d.loadString(QStringLiteral("T_iface"), {}), QStringLiteral("eth0"));
    EXPECT_TRUE(fileText(path).contains("T_last=2"));

    iface = QStringLiteral("wlan0");
    t.save(d);
    EXPECT_EQ(d.loadString(QStringLiteral("T_iface"), {}), QStringLiteral("wlan0"));

    // A row without a default is set only from a stored value, even an empty one.
    QVariantMap rows = {{QStringLiteral("25"), QStringLiteral("#ff0000")}};
    int sets = 0;
    SettingsTable stored;
    stored.addIfStored<QVariantMap>(
        QStringLiteral("T_rows"), [&] { return rows; },
        [&](const QVariantMap &m) {
            rows = m;
            ++sets;
        });
    stored.load(d);
    EXPECT_EQ(sets, 0);
    d.saveDictionary(QStringLiteral("T_rows"), {});
    stored.load(d);
    EXPECT_EQ(sets, 1);
    EXPECT_TRUE(rows.isEmpty());
}
