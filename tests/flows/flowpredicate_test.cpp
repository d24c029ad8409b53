// The flow filter's condition: (condition, row) -> verdict for each operator and option, nested
// NOT/AND/OR, the defaults; texts that do not parse; print -> parse round trips.
#include "FlowPredicate.h"

#include <gtest/gtest.h>

namespace
{

using Row = QHash<QString, QString>;

const Row kRow = {
    {QStringLiteral("protocol"), QStringLiteral("tcp")},
    {QStringLiteral("dst_port"), QStringLiteral("443")},
    {QStringLiteral("src_ip"), QStringLiteral("10.99.0.2")},
    {QStringLiteral("proc_name"), QStringLiteral("Café Crème")},
    {QStringLiteral("idle"), QStringLiteral("3")},
    {QStringLiteral("age"), QStringLiteral("0:00:12")},
};
// The same row with the idle and age columns hidden: their texts are empty.
const Row kHidden = [] {
    Row r = kRow;
    r[QStringLiteral("idle")] = QString();
    r[QStringLiteral("age")] = QString();
    return r;
}();

bool verdict(const char *condition, const Row &row)
{
    QString why;
    const auto p = FlowPredicate::parse(QString::fromUtf8(condition), &why);
    EXPECT_TRUE(p) << condition << ": " << why.toStdString();
    return p && p->evaluate(row);
}

} // namespace

TEST(FlowPredicate, VerdictsForEachOperatorAndOption)
{
    struct Case {
        const char *condition;
        bool pass;
        const Row *row = &kRow;
    } cases[] = {
        {"protocol == 'tcp'", true},
        {"protocol = \"tcp\"", true},
        {"protocol == 'TCP'", false},
        {"protocol ==[c] 'TCP'", true},
        {"protocol ==[cd] 'TCP'", true},
        {"protocol != 'udp'", true},
        {"protocol <> 'tcp'", false},
        {"protocol !=[c] 'TCP'", false},
        // Text, not numbers: BEGINSWITH 44 passes 443 (and 4433 and 44).
        {"dst_port BEGINSWITH '44'", true},
        {"dst_port beginswith '43'", false},
        {"dst_port ENDSWITH '43'", true},
        {"dst_port CONTAINS '4'", true},
        {"dst_port CONTAINS '5'", false},
        {"src_ip BEGINSWITH '10.99.'", true},
        // [c] folds case, [d] drops accents, [cd] both; capitals and accents on either side.
        {"proc_name == 'Café Crème'", true},
        {"proc_name == 'cafe creme'", false},
        {"proc_name ==[c] 'CAFÉ CRÈME'", true},
        {"proc_name ==[d] 'Cafe Creme'", true},
        {"proc_name ==[d] 'cafe creme'", false},
        {"proc_name ==[cd] 'CAFE CREME'", true},
        {"proc_name BEGINSWITH[cd] 'cafe'", true},
        {"proc_name ENDSWITH[cd] 'CREME'", true},
        {"proc_name CONTAINS[cd] 'É C'", true},
        {"protocol CONTAINS[cd] 'Ť'", true},
        {"protocol CONTAINS 'Ť'", false},
        {"protocol ==[cd] 'TČP'", true},
        // A key the row lacks: no text; == fails, != passes.
        {"nosuch == ''", false},
        {"nosuch != 'x'", true},
        {"nosuch CONTAINS ''", false},
        // Nested NOT, AND, OR and parentheses; keywords in any case; && || !.
        {"NOT protocol == 'udp'", true},
        {"NOT NOT protocol == 'udp'", false},
        {"!(protocol == 'tcp')", false},
        {"protocol == 'tcp' AND dst_port == '443'", true},
        {"protocol == 'tcp' and dst_port == '80'", false},
        {"protocol == 'udp' OR dst_port == '443'", true},
        {"protocol == 'udp' || dst_port == '80'", false},
        {"protocol == 'tcp' && NOT (dst_port == '80' OR dst_port == '8080')", true},
        {"(protocol == 'udp' OR protocol == 'tcp') AND NOT (src_ip ENDSWITH '.2')", false},
        {"protocol == 'udp' OR protocol == 'tcp' AND dst_port == '80'", false}, // AND binds first
        {"TRUEPREDICATE", true},
        {"truepredicate", true, &kHidden},
        {"FALSEPREDICATE", false},
        {"NOT FALSEPREDICATE", true},
        // The old default passes rows with idle or age text, and none once both are hidden.
        {"idle != '' or age != ''", true},
        {"idle != '' or age != ''", false, &kHidden},
        // Escapes inside texts.
        {"protocol != 'it\\'s'", true},
        {"protocol == \"tc\\p\"", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(verdict(c.condition, *c.row), c.pass) << c.condition;

    // Built rather than parsed: an empty AND passes everything, an empty OR nothing.
    EXPECT_TRUE(FlowPredicate(FlowPredicate::compound(FlowPredicate::Kind::And, {})).evaluate(kRow));
    EXPECT_FALSE(FlowPredicate(FlowPredicate::compound(FlowPredicate::Kind::Or, {})).evaluate(kRow));
    EXPECT_TRUE(FlowPredicate().evaluate(kHidden));
}

TEST(FlowPredicate, TextsThatDoNotParse)
{
    for (const char *text :
         {"", "   ", "protocol", "protocol ==", "protocol == tcp", "== 'x'", "protocol == 'x",
          "protocol ==[z] 'x'", "protocol ==[c 'x'", "(protocol == 'x'", "protocol == 'x')",
          "protocol == 'x' AND", "NOT", "AND protocol == 'x'", "protocol > '1'",
          "protocol == 'x' protocol == 'y'", "1abc == 'x'", "protocol == 'x' OR OR a == 'b'"}) {
        QString why;
        EXPECT_FALSE(FlowPredicate::parse(QString::fromUtf8(text), &why)) << text;
        EXPECT_FALSE(why.isEmpty()) << text;
    }
    // Nesting is bounded: a deep stack of parentheses is refused, not a stack overflow.
    const QString deep = QString(10000, QLatin1Char('(')) + QStringLiteral("a == 'b'") +
                         QString(10000, QLatin1Char(')'));
    EXPECT_FALSE(FlowPredicate::parse(deep));
    EXPECT_FALSE(FlowPredicate::parse(QString(10000, QLatin1Char('!')) + QStringLiteral("a == 'b'")));
}

TEST(FlowPredicate, PrintedTextParsesToTheSameCondition)
{
    struct Case {
        const char *in;
        const char *printed;
    } cases[] = {
        {"idle != '' or age != ''", "idle != \"\" OR age != \"\""},
        {"protocol ==[cd] 'TCP'", "protocol ==[cd] \"TCP\""},
        {"a ==[dc] 'x'", "a ==[cd] \"x\""},
        {"a BEGINSWITH[c] 'x' and (b ENDSWITH 'y' or c CONTAINS[d] 'z')",
         "a BEGINSWITH[c] \"x\" AND (b ENDSWITH \"y\" OR c CONTAINS[d] \"z\")"},
        {"not (a == 'x' or b == 'y')", "NOT (a == \"x\" OR b == \"y\")"},
        {"!a = 'q\"uote\\\\'", "NOT a == \"q\\\"uote\\\\\""},
        {"((a == 'x'))", "a == \"x\""},
        {"a == 'x' AND (b == 'y' AND c == 'z')", "a == \"x\" AND (b == \"y\" AND c == \"z\")"},
        {"TRUEPREDICATE", "TRUEPREDICATE"},
        {"falsepredicate or a <> 'é'", "FALSEPREDICATE OR a != \"é\""},
    };
    const Row rows[] = {kRow, kHidden, {{QStringLiteral("a"), QStringLiteral("x")}}};
    for (const Case &c : cases) {
        const auto p = FlowPredicate::parse(QString::fromUtf8(c.in));
        ASSERT_TRUE(p) << c.in;
        EXPECT_EQ(p->format().toStdString(), c.printed);
        const auto again = FlowPredicate::parse(p->format());
        ASSERT_TRUE(again) << c.printed;
        EXPECT_EQ(again->format(), p->format());
        for (const Row &r : rows)
            EXPECT_EQ(again->evaluate(r), p->evaluate(r)) << c.in;
    }
}
