// Text helpers: tables of cases, with the outside-text edge cases (empty, only separators,
// out-of-range positions).
#include "Strings.h"

#include <gtest/gtest.h>

TEST(Strings, TrimAndTrimchars)
{
    EXPECT_EQ(trim(QStringLiteral(" \t a b \r\n")), QStringLiteral("a b"));
    EXPECT_EQ(trim(QStringLiteral(" \n ")), QString());
    EXPECT_EQ(trim(QString()), QString());
    EXPECT_EQ(trimchars(QStringLiteral("(x)"), QStringLiteral("()")), QStringLiteral("x"));
    EXPECT_EQ(trimchars(QStringLiteral("((("), QStringLiteral("(")), QString());
}

TEST(Strings, Split)
{
    struct Case {
        QString text;
        QString seps;
        bool keep;
        std::optional<QStringList> want;
    } cases[] = {
        {QStringLiteral("a  b\tc"), whitespacechars, false,
         QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}},
        {QStringLiteral("a::b:"), QStringLiteral(":"), true,
         QStringList{QStringLiteral("a"), QString(), QStringLiteral("b"), QString()}},
        {QStringLiteral("a::b:"), QStringLiteral(":"), false,
         QStringList{QStringLiteral("a"), QStringLiteral("b")}},
        {QStringLiteral(":::"), QStringLiteral(":"), false, std::nullopt},
        {QString(), QStringLiteral(":"), false, std::nullopt},
        {QStringLiteral("abc"), QStringLiteral(":"), false, QStringList{QStringLiteral("abc")}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(split(c.text, c.seps, c.keep), c.want) << c.text.toStdString();
    }
}

TEST(Strings, LinesAndCounts)
{
    EXPECT_EQ(asLines(QStringLiteral("a\nb\r\nc\rd")),
              (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
                           QStringLiteral("d")}));
    EXPECT_EQ(asLines(QStringLiteral("a\n\nb\n")),
              (QStringList{QStringLiteral("a"), QString(), QStringLiteral("b")}));
    EXPECT_TRUE(asLines(QString()).isEmpty());
    EXPECT_EQ(lineCount(QStringLiteral("x\ny")), 2);
    EXPECT_EQ(length(QStringLiteral("äb")), 2);
    EXPECT_EQ(deleteLinesFromStart(QStringLiteral("1\n2\n3\n"), 2), QStringLiteral("3\n"));
    EXPECT_EQ(deleteLinesFromStart(QStringLiteral("1\n2"), 5), QString());
    EXPECT_EQ(deleteLinesFromStart(QStringLiteral("1\n2"), 0), QStringLiteral("1\n2"));
}

TEST(Strings, Isinteger)
{
    for (const char *yes : {"0", "42", "-7", "+3", "0012"}) {
        EXPECT_TRUE(isinteger(QString::fromLatin1(yes))) << yes;
    }
    for (const char *no : {"", "-", "+", "1.5", " 1", "1 ", "1e3", "0x10", "١٢"}) {
        EXPECT_FALSE(isinteger(QString::fromUtf8(no))) << no;
    }
}

TEST(Strings, HostOfUrlLikeTexts)
{
    struct Case {
        const char *text;
        const char *host;
    } cases[] = {
        {"https://user@example.org:8080/path?q", "example.org"},
        {"http://[2001:db8::1]:80/", "2001:db8::1"},
        {"example.org/x", "example.org"},
        {"10.0.0.1:53", "10.0.0.1"},
        {"fe80::1", "fe80::1"},
        {"http://[broken", ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(host(QString::fromLatin1(c.text)), QString::fromLatin1(c.host)) << c.text;
    }
}

TEST(Strings, PositionsNeverGoOutOfRange)
{
    const QString s = QStringLiteral("hello");
    EXPECT_EQ(substr(s, 1, 3), QStringLiteral("ell"));
    EXPECT_EQ(substr(s, 3, 100), QStringLiteral("lo"));
    EXPECT_EQ(substr(s, 9, 2), QString());
    EXPECT_EQ(substr(s, -1, 2), QString());
    EXPECT_EQ(substr(s, 0, -4), QString());
    EXPECT_EQ(charAt(s, 4), QChar(QLatin1Char('o')));
    EXPECT_FALSE(charAt(s, 5).has_value());
    EXPECT_FALSE(charAt(s, -1).has_value());
    EXPECT_EQ(offset(s, QLatin1Char('l')), 2);
    EXPECT_EQ(offset(s, QLatin1Char('z')), -1);
}

TEST(Strings, QuotingPaddingNumbers)
{
    EXPECT_EQ(quoted(QStringLiteral("a \"b\" \\c")), QStringLiteral("\"a \\\"b\\\" \\\\c\""));
    EXPECT_EQ(justified(QStringLiteral("ab"), 5, Justify::Left), QStringLiteral("ab   "));
    EXPECT_EQ(justified(QStringLiteral("ab"), 5, Justify::Right), QStringLiteral("   ab"));
    EXPECT_EQ(justified(QStringLiteral("ab"), 5, Justify::Centre), QStringLiteral(" ab  "));
    EXPECT_EQ(justified(QStringLiteral("abcdef"), 3, Justify::Left), QStringLiteral("abcdef"));
    EXPECT_EQ(spaces(3), QStringLiteral("   "));
    EXPECT_EQ(spaces(-2), QString());
    EXPECT_EQ(intString(-12), QStringLiteral("-12"));
}

// Break chances only in runs longer than the limit, and never at a run's end; the text with the
// chances taken out is the text given.
TEST(Strings, WrappableBreaksOnlyLongRuns)
{
    const QString z(QChar(0x200B));
    const struct {
        QString in;
        int run;
        QString out;
    } cases[] = {
        {QStringLiteral("short.host.test"), 40, QStringLiteral("short.host.test")},
        {QStringLiteral("a.b-c/d@e"), 8, QStringLiteral("a.") + z + "b-" + z + "c/" + z + "d@" + z + "e"},
        {QStringLiteral("abcdefghij"), 4, QStringLiteral("abcd") + z + "efgh" + z + "ij"},
        {QStringLiteral("abcdefgh."), 4, QStringLiteral("abcd") + z + "efgh" + z + "."},
        {QStringLiteral("ab abcdef\nxy"), 3, QStringLiteral("ab abc") + z + "def\nxy"},
        {QStringLiteral("x ") + "abc" + z + "defg", 3, QStringLiteral("x abc") + z + "def" + z + "g"},
        {QString(), 4, QString()},
        {QStringLiteral("  "), 1, QStringLiteral("  ")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in.toStdString());
        const QString got = wrappable(c.in, c.run);
        EXPECT_EQ(got, c.out);
        EXPECT_EQ(QString(got).remove(z), QString(c.in).remove(z));
    }
    // A 300-character name gets a chance at least every 40 characters.
    const QString name = QString(QStringLiteral("a")).repeated(300);
    for (const QString &piece : wrappable(name).split(z))
        EXPECT_LE(piece.size(), 40);
}

TEST(Strings, DateTexts)
{
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(date_format_secs(0, "%Y-%m-%d %H:%M:%S"), QStringLiteral("1970-01-01 00:00:00"));
    EXPECT_EQ(unix_date_format(1797099923), QStringLiteral("Sat Dec 12 18:25:23 UTC 2026"));
    EXPECT_EQ(date_format_secs(0, nullptr), QString());
}
