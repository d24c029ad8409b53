// The flow filter sheet offscreen: the default condition, Clear with Cancel or OK, two monitors'
// prefixes, an emptied editor, a stored text that does not parse, the rule editor's widgets and
// the text line's refresh while the sheet is open.
#include "../tools/ToolsTestEnv.h"
#include "Defaults.h"
#include "FlowFilter.h"
#include "PredicateEditor.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QToolButton>

namespace
{

using Row = QHash<QString, QString>;

const QStringList kColumns = {QStringLiteral("proc_name"), QStringLiteral("idle"),
                              QStringLiteral("age"),       QStringLiteral("src_ip"),
                              QStringLiteral("protocol"),  QStringLiteral("dst_port")};
const Row kTcp = {{QStringLiteral("protocol"), QStringLiteral("tcp")},
                  {QStringLiteral("dst_port"), QStringLiteral("443")},
                  {QStringLiteral("idle"), QString()},
                  {QStringLiteral("age"), QString()}};
const Row kUdp = {{QStringLiteral("protocol"), QStringLiteral("udp")},
                  {QStringLiteral("dst_port"), QStringLiteral("53")}};

QString stored(const QString &prefix)
{
    return Defaults::shared().loadString(prefix + QStringLiteral("FLOW_EDITOR_Predicate"),
                                         QStringLiteral("<none>"));
}

void store(const QString &prefix, const QString &text)
{
    Defaults::shared().saveString(prefix + QStringLiteral("FLOW_EDITOR_Predicate"), text);
}

class FlowFilterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char *p : {"", "Loopback.", "Wi-Fi.", "Bad."})
            Defaults::shared().remove(QString::fromLatin1(p) +
                                      QStringLiteral("FLOW_EDITOR_Predicate"));
        m_window.resize(800, 500);
        m_window.show();
    }
    QMainWindow m_window;
};

} // namespace

TEST_F(FlowFilterTest, ANewMonitorPassesEveryRowAndClearWithCancelChangesNothing)
{
    FlowFilter f(&m_window);
    f.addColumns(QString(), kColumns);
    // Every row passes the default, also with idle and age hidden (empty).
    EXPECT_EQ(f.textLine()->text(), QStringLiteral("TRUEPREDICATE"));
    EXPECT_TRUE(f.matches(kTcp));
    EXPECT_TRUE(f.matches(kUdp));
    EXPECT_EQ(stored(QString()), QStringLiteral("<none>"));

    // A condition put in force by OK.
    f.showSheet(&m_window);
    EXPECT_TRUE(f.isVisible());
    EXPECT_EQ(f.windowModality(), Qt::WindowModal);
    f.editor()->setPredicate(*FlowPredicate::parse(QStringLiteral("protocol ==[cd] 'TCP'")));
    f.buttonOK();
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(stored(QString()), QStringLiteral("protocol ==[cd] \"TCP\""));
    EXPECT_TRUE(f.matches(kTcp));
    EXPECT_FALSE(f.matches(kUdp));

    // Clear, then Cancel: neither the stored nor the applied condition changes, and the editor
    // shows the stored one again.
    f.showSheet(&m_window);
    f.buttonClear();
    EXPECT_EQ(f.editor()->predicate()->format(), QStringLiteral("TRUEPREDICATE"));
    EXPECT_TRUE(f.isVisible());
    EXPECT_FALSE(f.matches(kUdp));
    f.buttonCancel();
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(stored(QString()), QStringLiteral("protocol ==[cd] \"TCP\""));
    EXPECT_FALSE(f.matches(kUdp));
    EXPECT_EQ(f.editor()->predicate()->format(), QStringLiteral("protocol ==[cd] \"TCP\""));

    // Clear, then OK: the default is stored and applied.
    f.showSheet(&m_window);
    f.buttonClear();
    f.buttonOK();
    EXPECT_EQ(stored(QString()), QStringLiteral("TRUEPREDICATE"));
    EXPECT_TRUE(f.matches(kUdp));
}

TEST_F(FlowFilterTest, TwoPrefixesKeepTheirOwnConditions)
{
    store(QStringLiteral("Loopback."), QStringLiteral("dst_port BEGINSWITH[cd] '44'"));
    FlowFilter a(&m_window), b(&m_window);
    a.addColumns(QStringLiteral("Loopback."), kColumns);
    b.addColumns(QStringLiteral("Wi-Fi."), kColumns);
    EXPECT_TRUE(a.matches(kTcp));
    EXPECT_FALSE(a.matches(kUdp));
    EXPECT_TRUE(b.matches(kUdp));
    b.showSheet(&m_window);
    b.editor()->setPredicate(*FlowPredicate::parse(QStringLiteral("protocol == 'udp'")));
    b.buttonOK();
    EXPECT_EQ(stored(QStringLiteral("Wi-Fi.")), QStringLiteral("protocol == \"udp\""));
    EXPECT_EQ(stored(QStringLiteral("Loopback.")), QStringLiteral("dst_port BEGINSWITH[cd] '44'"));
    EXPECT_EQ(stored(QString()), QStringLiteral("<none>"));
    EXPECT_FALSE(a.matches(kUdp));
    EXPECT_FALSE(b.matches(kTcp));
}

TEST_F(FlowFilterTest, AnEmptiedEditorPassesNoneAndABadStoredTextKeepsTheRows)
{
    FlowFilter f(&m_window);
    f.addColumns(QString(), kColumns);
    f.showSheet(&m_window);
    f.editor()->removeRow(f.editor()->root());
    EXPECT_EQ(f.editor()->rowCount(), 0);
    f.buttonOK();
    EXPECT_FALSE(f.matches(kTcp));
    EXPECT_FALSE(f.matches(kUdp));
    EXPECT_EQ(stored(QString()), QStringLiteral("<none>")); // nothing to store

    // A stored text that does not parse: the editor keeps the row it was given, and that
    // row's condition is the one in force.
    store(QStringLiteral("Bad."), QStringLiteral("protocol == "));
    FlowFilter bad(&m_window);
    bad.addColumns(QStringLiteral("Bad."), kColumns);
    EXPECT_EQ(bad.editor()->rowCount(), 2);
    EXPECT_EQ(bad.textLine()->text(), QStringLiteral("proc_name ==[cd] \"\""));
    EXPECT_TRUE(bad.matches(Row{{QStringLiteral("proc_name"), QString()}}));
}

TEST_F(FlowFilterTest, RuleEditorRowsAndTheTextLineWhileOpen)
{
    FlowFilter f(&m_window);
    f.addColumns(QString(), kColumns);
    f.showSheet(&m_window);
    ASSERT_TRUE(toolstest::waitFor([&] { return f.isVisible(); }));
    PredicateEditor *e = f.editor();
    // The default shows as one outer group without rows: add a comparison through its button.
    e->addRowAt(e->root(), false);
    ASSERT_TRUE(toolstest::waitFor([&] { return e->findChildren<QLineEdit *>().size() == 1; }));
    auto *column = e->findChild<QComboBox *>(QStringLiteral("column"));
    auto *op = e->findChild<QComboBox *>(QStringLiteral("operator"));
    auto *text = e->findChild<QLineEdit *>(QStringLiteral("text"));
    ASSERT_TRUE(column && op && text);
    EXPECT_EQ(column->count(), kColumns.size());
    column->setCurrentText(QStringLiteral("dst_port"));
    op->setCurrentIndex(op->findText(QStringLiteral("begins with")));
    QTest::keyClicks(text, QStringLiteral("44"));
    // The text line follows within a quarter of a second.
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(toolstest::waitFor([&] {
        return f.textLine()->text() == QStringLiteral("dst_port BEGINSWITH[cd] \"44\"");
    }, 2000)) << f.textLine()->text();
    EXPECT_LT(t.elapsed(), 1000); // 0.25 s, with room for a loaded machine

    // A group inside the outer group, switched to "none": NOT (any of its rows).
    e->addRowAt(e->root(), true);
    ASSERT_TRUE(toolstest::waitFor([&] { return e->findChildren<QLineEdit *>().size() == 2; }));
    e->root()->children.back()->type = PredicateEditor::Row::Type::None;
    e->root()->children.back()->children.front()->key = QStringLiteral("protocol");
    e->root()->children.back()->children.front()->text = QStringLiteral("UDP");
    EXPECT_EQ(e->predicate()->format(),
              QStringLiteral("dst_port BEGINSWITH[cd] \"44\" AND NOT protocol ==[cd] \"UDP\""));
    f.buttonOK();
    EXPECT_TRUE(f.matches(kTcp));
    EXPECT_FALSE(f.matches(kUdp));
    EXPECT_TRUE(f.matches(Row{{QStringLiteral("dst_port"), QStringLiteral("4433")},
                           {QStringLiteral("protocol"), QStringLiteral("tcp")}}));

    // Closed: the line is no longer refreshed.
    e->addRowAt(e->root(), false);
    QTest::qWait(600);
    EXPECT_EQ(f.textLine()->text(),
              QStringLiteral("dst_port BEGINSWITH[cd] \"44\" AND NOT protocol ==[cd] \"UDP\""));

    // The stored text comes back as the same rows.
    FlowFilter again(&m_window);
    again.addColumns(QString(), kColumns);
    EXPECT_EQ(again.editor()->predicate()->format(), f.condition()->format());
    EXPECT_EQ(again.editor()->rowCount(), 4);
}

PATHLARK_TOOLS_TEST_MAIN({})
