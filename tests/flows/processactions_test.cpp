// The flow table's process actions offscreen with the real helper: the terminate sheet's
// Terminate, Force Quit and Cancel on children of this test, a refusal shown in a second sheet,
// rows that name no process, showing the executable through a file URL handler, port cells.
#include "../toolbench/StallProbe.h"
#include "../tools/ToolsTestEnv.h"
#include "HelperProcess.h"
#include "PathlarkHelperSuite.h"
#include "ProcessWaiter.h"
#include "PathlarkHelper.h"
#include "ProcessActions.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QUrl>


namespace
{

const char *const kEvilName = "x\"; touch /tmp/pwn; \"";

pid_t startChild(bool stubborn)
{
    return helpertest::startWaiter(0, stubborn, kEvilName).pid;
}

int endingSignal(pid_t pid, int ms)
{
    return helpertest::endingSignal(pid, std::chrono::milliseconds(ms));
}

QPushButton *button(QMessageBox *box, const QString &text)
{
    for (QAbstractButton *b : box->buttons())
        if (b->text() == text)
            return qobject_cast<QPushButton *>(b);
    return nullptr;
}

class ProcessActionsTest : public helpertest::PathlarkHelperSuite
{
protected:
    void SetUp() override
    {
        m_window.resize(700, 400);
        m_window.show();
    }
    QMainWindow m_window;
};

// Records the URLs the desktop would open.
class UrlSink : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

} // namespace

TEST_F(ProcessActionsTest, TerminateAndForceQuitEndTheProcessByPidOnly)
{
    unlink("/tmp/pwn");
    const pid_t plain = startChild(false);
    const QString name = QString::fromUtf8(kEvilName);
    QMessageBox *sheet =
        ProcessActions::alertTerminate(&m_window, name, QString::number(plain));
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    const QString what = name + QStringLiteral(" (pid %1)").arg(plain);
    EXPECT_EQ(sheet->text(), QStringLiteral("Terminate process: ") + what);
    EXPECT_EQ(sheet->informativeText(), QStringLiteral("You are about to terminate process: ") + what);
    for (QLabel *l : sheet->findChildren<QLabel *>())
        EXPECT_EQ(l->textFormat(), Qt::PlainText);
    ASSERT_TRUE(button(sheet, QStringLiteral("Terminate")));
    ASSERT_TRUE(button(sheet, QStringLiteral("Force Quit")));
    ASSERT_TRUE(button(sheet, QStringLiteral("Cancel")));
    button(sheet, QStringLiteral("Terminate"))->click();
    EXPECT_EQ(endingSignal(plain, 10000), SIGTERM);
    EXPECT_NE(access("/tmp/pwn", F_OK), 0);

    // Cancel sends nothing; Terminate leaves a process that ignores SIGTERM; Force Quit ends it.
    const pid_t stubborn = startChild(true);
    for (const char *choice : {"Cancel", "Terminate", "Force Quit"}) {
        QMessageBox *s =
            ProcessActions::alertTerminate(&m_window, QString(), QString::number(stubborn));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->text(), QStringLiteral("Terminate process: (pid %1)").arg(stubborn));
        button(s, QString::fromLatin1(choice))->click();
        if (QLatin1String(choice) != QLatin1String("Force Quit"))
            EXPECT_EQ(endingSignal(stubborn, 300), 0) << choice;
    }
    EXPECT_EQ(endingSignal(stubborn, 10000), SIGKILL);
}

TEST_F(ProcessActionsTest, ARefusalIsShownAndRowsWithoutAProcessOpenNoSheet)
{
    // The process ends (and its pid is free) between the sheet and the choice.
    const pid_t gone = startChild(false);
    QMessageBox *sheet =
        ProcessActions::alertTerminate(&m_window, QStringLiteral("gone"), QString::number(gone));
    ASSERT_NE(sheet, nullptr);
    kill(gone, SIGKILL);
    EXPECT_EQ(endingSignal(gone, 10000), SIGKILL);
    button(sheet, QStringLiteral("Terminate"))->click();
    QMessageBox *refusal = nullptr;
    ASSERT_TRUE(toolstest::waitFor([&] {
        for (QMessageBox *b : m_window.findChildren<QMessageBox *>())
            if (b->isVisible() && b->text() == QStringLiteral("The process was not terminated."))
                refusal = b;
        return refusal != nullptr;
    }));
    EXPECT_TRUE(refusal->informativeText().contains(QString::number(gone)))
        << refusal->informativeText();
    refusal->close();

    for (const char *pid : {"", "abc", "12x", "1", "0", "-5", "99999999"})
        EXPECT_EQ(ProcessActions::alertTerminate(&m_window, QStringLiteral("name"),
                                                 QString::fromLatin1(pid)),
                  nullptr)
            << pid;
}

TEST_F(ProcessActionsTest, TheHelperIsAskedOffTheGuiThreadWhileTheWindowShowsItWaits)
{
    const pid_t child = startChild(false);
    QMessageBox *sheet =
        ProcessActions::alertTerminate(&m_window, QStringLiteral("child"), QString::number(child));
    ASSERT_NE(sheet, nullptr);
    // A helper that does not answer yet: the click returns at once, the window says it waits.
    ASSERT_EQ(kill(s_helper->pid(), SIGSTOP), 0);
    StallProbe probe;
    probe.start();
    button(sheet, QStringLiteral("Terminate"))->click();
    QTest::qWait(300);
    probe.stop();
    EXPECT_FALSE(probe.heldUp()) << probe.describe();
    EXPECT_EQ(m_window.cursor().shape(), Qt::BusyCursor);
    EXPECT_EQ(endingSignal(child, 200), 0);
    kill(s_helper->pid(), SIGCONT);
    EXPECT_EQ(endingSignal(child, 10000), SIGTERM);
    EXPECT_TRUE(toolstest::waitFor([&] { return m_window.cursor().shape() != Qt::BusyCursor; }));
}

TEST_F(ProcessActionsTest, ShowInFileManagerAndPortCells)
{
    UrlSink sink;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &sink, "open");
    EXPECT_TRUE(ProcessActions::showInFinder(QStringLiteral("/usr/bin/lsof"),
                                             QStringLiteral("/usr/sbin/other")));
    EXPECT_TRUE(ProcessActions::showInFinder(QString(), QStringLiteral("/usr/sbin/ip")));
    EXPECT_FALSE(ProcessActions::showInFinder(QString(), QString()));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ASSERT_EQ(sink.urls.size(), 2);
    EXPECT_EQ(sink.urls[0], QUrl::fromLocalFile(QStringLiteral("/usr/bin")));
    EXPECT_EQ(sink.urls[1], QUrl::fromLocalFile(QStringLiteral("/usr/sbin")));

    struct Case {
        const char *cell;
        int port; // -1: nothing is sent
    } cases[] = {{"443", 443}, {" 443 ", 443}, {"ssh", 22}, {"https", 443}, {"0", 0},
                 {"nosuchservice", -1}, {"70000", -1}, {"", -1}, {"-1", -1}};
    for (const Case &c : cases) {
        const auto port = ProcessActions::portOfCell(QString::fromLatin1(c.cell));
        EXPECT_EQ(port ? int(*port) : -1, c.port) << c.cell;
    }
}

PATHLARK_TOOLS_TEST_MAIN({})

#include "processactions_test.moc"
