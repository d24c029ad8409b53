// CSV export: RFC 4180 quoting of commas, quotes, line ends and outer blanks.
#include "Csv.h"

#include <QStandardItemModel>

#include <gtest/gtest.h>

TEST(Csv, FieldQuoting)
{
    struct Case {
        QString in;
        QString out;
    } cases[] = {
        {QStringLiteral("plain"), QStringLiteral("plain")},
        {QString(), QString()},
        {QStringLiteral("a,b"), QStringLiteral("\"a,b\"")},
        {QStringLiteral("say \"hi\""), QStringLiteral("\"say \"\"hi\"\"\"")},
        {QStringLiteral("two\nlines"), QStringLiteral("\"two\nlines\"")},
        {QStringLiteral("cr\rhere"), QStringLiteral("\"cr\rhere\"")},
        {QStringLiteral(" padded "), QStringLiteral("\" padded \"")},
        {QStringLiteral("\""), QStringLiteral("\"\"\"\"")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(csvField(c.in), c.out) << c.in.toStdString();
    }
}

TEST(Csv, TableWithHeaderAndMissingValues)
{
    const QStringList keys{QStringLiteral("host"), QStringLiteral("note")};
    const QStringList hosts{QStringLiteral("a.example"), QStringLiteral("b,example")};
    const QString csv = asCSV(2, keys, [&](int row, const QString &key) -> std::optional<QString> {
        if (key == QLatin1String("host")) {
            return hosts[row];
        }
        return row == 0 ? std::optional<QString>(QStringLiteral("line1\nline2 \"q\""))
                        : std::nullopt;
    });
    EXPECT_EQ(csv, QStringLiteral("host,note\r\n"
                                  "a.example,\"line1\nline2 \"\"q\"\"\"\r\n"
                                  "\"b,example\",\r\n"));
}

TEST(Csv, FromAModel)
{
    QStandardItemModel model(1, 2);
    model.setHorizontalHeaderLabels({QStringLiteral("Port"), QStringLiteral("Name")});
    model.setItem(0, 0, new QStandardItem(QStringLiteral("22")));
    model.setItem(0, 1, new QStandardItem(QStringLiteral("ssh, secure")));
    EXPECT_EQ(asCSV(model), QStringLiteral("Port,Name\r\n22,\"ssh, secure\"\r\n"));
}
