// The toolbench widgets and the update pane: the update check against a loopback appcast, the
// help viewer, the donation reminder, the desktop picture's composition, the settings window's
// pane switching. With PATHLARK_SCREENSHOTS set, the settings panes are also saved as pictures.
#include "FeaturePanes.h"
#include "AppTestEnv.h"
#include "ExternalIP.h"
#include "HttpServer.h"

#include "Defaults.h"
#include "Desktop.h"
#include "Donation.h"
#include "HelpViewer.h"
#include "NumberStepper.h"
#include "Preferences.h"
#include "ServiceOrder.h"
#include "SparklePreferences.h"
#include "UninstallWindow.h"
#include "Updater.h"
#include "WindowFrame.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QPushButton>
#include <QTest>
#include <QCheckBox>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextBrowser>
#include <QToolBar>

#include <map>

namespace
{

// A one-file HTTP server on loopback, answering every request with `body`.
class AppcastServer
{
public:
    explicit AppcastServer(QByteArray body, int status = 200)
        : m_body(std::move(body)), m_status(status)
    {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    m_request += s->readAll();
                    if (!m_request.contains("\r\n\r\n"))
                        return;
                    s->write("HTTP/1.1 " + QByteArray::number(m_status) +
                             " X\r\nContent-Type: application/xml\r\n"
                             "Content-Length: " +
                             QByteArray::number(m_body.size()) + "\r\nConnection: close\r\n\r\n" +
                             m_body);
                    s->disconnectFromHost();
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QUrl url() const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(m_server.serverPort()));
    }

private:
    QTcpServer m_server;
    QByteArray m_body;
    int m_status;
    QByteArray m_request;
};

QByteArray appcast(const QStringList &versions)
{
    QByteArray xml =
        "<?xml version=\"1.0\"?>\n<rss version=\"2.0\" "
        "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel>"
        "<title>Pathlark</title>";
    for (const QString &v : versions)
        xml += "<item><title>Pathlark " + v.toUtf8() +
               "</title><link>https://www.pathlark.org/download/" + v.toUtf8() +
               "</link><enclosure url=\"https://www.pathlark.org/pathlark-" + v.toUtf8() +
               ".tar.gz\" sparkle:version=\"" + v.toUtf8() +
               "\" length=\"1\" type=\"application/octet-stream\"/></item>";
    xml += "</channel></rss>";
    return xml;
}

Updater::Result runCheck(SparklePreferences &pane, const QUrl &feed)
{
    pane.m_updater->setFeedURL(feed);
    QSignalSpy spy(pane.m_updater, &Updater::finished);
    pane.m_updater->checkForUpdates();
    if (spy.isEmpty()) {
        EXPECT_TRUE(spy.wait(20000));
    }
    return spy.isEmpty() ? Updater::Result{} : spy.first().first().value<Updater::Result>();
}

} // namespace

// Enter in the Uninstall window must never remove anything: Cancel is its default button.
// Services start in the order they were added, once each, and stop last first; a service added
// after the start starts with the next startAll; stopping twice stops nothing more.
TEST(ServiceOrder, StartsInOrderAndStopsInReverse)
{
    ServiceOrder order;
    QStringList calls;
    auto service = [&](const QString &name) {
        order.add(
            name, [&calls, name] { calls << "start " + name; },
            [&calls, name] { calls << "stop " + name; });
    };
    service("a");
    service("b");
    order.add("c", nullptr, nullptr);
    order.startAll();
    order.startAll();
    EXPECT_EQ(order.started(), QStringList({"a", "b", "c"}));
    service("d");
    order.startAll();
    order.stopAll();
    order.stopAll();
    EXPECT_EQ(calls, QStringList({"start a", "start b", "start d", "stop d", "stop b", "stop a"}));
    EXPECT_TRUE(order.started().isEmpty());
    EXPECT_EQ(order.names(), QStringList({"a", "b", "c", "d"}));
}

TEST(UninstallWindow, CancelIsTheDefaultButton)
{
    UninstallWindow w;
    w.show();
    const auto *cancel = w.findChild<QPushButton *>(QStringLiteral("m_cancel"));
    const auto *uninstall = w.findChild<QPushButton *>(QStringLiteral("m_uninstall"));
    ASSERT_NE(cancel, nullptr);
    ASSERT_NE(uninstall, nullptr);
    EXPECT_TRUE(cancel->isDefault());
    EXPECT_FALSE(uninstall->isDefault());
    EXPECT_FALSE(uninstall->autoDefault());
    QTest::keyClick(&w, Qt::Key_Return);
    EXPECT_FALSE(w.isVisible()); // closed by Cancel
}

// Frames go back exactly as they were left, the top edge of the screen included; a stored text
// that is no frame is ignored, and a frame off every screen keeps only its size.
TEST(WindowFrame, KeptUnderItsNameAndRestoredExactly)
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QList<QRect> frames = {QRect(0, 0, 420, 300), QRect(37, 53, 501, 333),
                                 QRect(screen.right() - 200, screen.bottom() - 100, 300, 200)};
    for (const QRect &frame : frames) {
        const QString name = QStringLiteral("Frame Test %1").arg(frame.y());
        {
            QWidget w;
            EXPECT_FALSE(WindowFrame::setAutosaveName(&w, name));
            EXPECT_FALSE(WindowFrame::restored(&w));
            w.show();
            w.move(frame.topLeft());
            w.resize(frame.size());
            w.close(); // saved when it closes
        }
        EXPECT_EQ(WindowFrame::load(name), frame);
        QWidget again;
        EXPECT_TRUE(WindowFrame::setAutosaveName(&again, name));
        EXPECT_TRUE(WindowFrame::restored(&again));
        again.show();
        EXPECT_EQ(QRect(again.pos(), again.size()), frame);
        // Moving it is saved without a close, once it stops.
        again.move(frame.topLeft() + QPoint(5, 6));
        EXPECT_TRUE(apptest::waitFor([&] {
            return WindowFrame::load(name) == QRect(frame.topLeft() + QPoint(5, 6), frame.size());
        }));
    }

    Defaults &d = Defaults::shared();
    for (const char *bad : {"", "1 2 3", "a b c d", "10 10 0 100", "10 10 -5 100",
                            "10 10 99999999 100", "1 2 3 4 5"}) {
        d.saveString(WindowFrame::key(QStringLiteral("Bad")), QString::fromLatin1(bad));
        EXPECT_FALSE(WindowFrame::load(QStringLiteral("Bad"))) << bad;
        QWidget w;
        w.resize(123, 45);
        EXPECT_FALSE(WindowFrame::setAutosaveName(&w, QStringLiteral("Bad"))) << bad;
        EXPECT_EQ(w.size(), QSize(123, 45)) << bad;
    }
    d.saveString(WindowFrame::key(QStringLiteral("Gone")), QStringLiteral("-9000 -9000 320 240"));
    QWidget w;
    w.move(10, 20);
    EXPECT_TRUE(WindowFrame::setAutosaveName(&w, QStringLiteral("Gone")));
    EXPECT_EQ(w.size(), QSize(320, 240));
    EXPECT_EQ(w.pos(), QPoint(10, 20));
}

TEST(Updater, FeedParsing)
{
    struct Case {
        const char *name;
        QByteArray xml;
        Updater::Outcome outcome;
        const char *version;
    };
    const Case cases[] = {
        {"newer", appcast({"0.0.9", "9.1.0", "1.0"}), Updater::Outcome::Newer, "9.1.0"},
        {"same", appcast({PATHLARK_VERSION}), Updater::Outcome::Same, PATHLARK_VERSION},
        {"older", appcast({"0.0.1"}), Updater::Outcome::Same, "0.0.1"},
        {"element version",
         "<rss><channel><item><sparkle:shortVersionString "
         "xmlns:sparkle=\"s\">99</sparkle:shortVersionString></item></channel></rss>",
         Updater::Outcome::Newer, "99"},
        {"no items", "<rss><channel></channel></rss>", Updater::Outcome::Failed, ""},
        {"no version", "<rss><channel><item><title>x</title></item></channel></rss>",
         Updater::Outcome::Failed, ""},
        {"garbage version", appcast({"banana"}), Updater::Outcome::Failed, ""},
        {"malformed", "<rss><channel><item>", Updater::Outcome::Failed, ""},
        {"not xml", QByteArray("\x00\xff\x01 binary", 10), Updater::Outcome::Failed, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Updater::Result r = Updater::evaluate(c.xml, PATHLARK_VERSION);
        EXPECT_EQ(r.outcome, c.outcome);
        if (c.outcome != Updater::Outcome::Failed)
            EXPECT_EQ(r.version, QString::fromLatin1(c.version));
        else
            EXPECT_FALSE(r.error.isEmpty());
    }
    // Only web pages are offered.
    const auto r =
        Updater::evaluate("<rss><channel><item><link>file:///etc/passwd</link><enclosure "
                          "sparkle:version=\"50\" xmlns:sparkle=\"s\"/></item></channel></rss>",
                          PATHLARK_VERSION);
    EXPECT_EQ(r.outcome, Updater::Outcome::Newer);
    EXPECT_TRUE(r.page.isEmpty());
}

TEST(Updater, ChecksAgainstALoopbackAppcast)
{
    qRegisterMetaType<Updater::Result>();
    Defaults::shared().remove(Updater::kLastCheckKey);
    SparklePreferences pane;
    EXPECT_EQ(pane.m_last_check->text(), "Never");
    EXPECT_TRUE(pane.m_app_version->text().contains(PATHLARK_VERSION));

    AppcastServer newer(appcast({"0.0.2", "42.0"}));
    Updater::Result r = runCheck(pane, newer.url());
    EXPECT_EQ(r.outcome, Updater::Outcome::Newer);
    EXPECT_EQ(r.version, "42.0");
    EXPECT_EQ(r.page, QUrl("https://www.pathlark.org/download/42.0"));
    // The pane was open: its last-check field changed without reopening it.
    EXPECT_NE(pane.m_last_check->text(), "Never");
    EXPECT_TRUE(pane.m_updater->lastUpdateCheckDate().isValid());
    EXPECT_TRUE(pane.m_status->text().contains("42.0"));
    ASSERT_FALSE(pane.m_report.isNull()); // a newer version is offered with its page
    pane.m_report->close();

    AppcastServer same(appcast({PATHLARK_VERSION}));
    r = runCheck(pane, same.url());
    EXPECT_EQ(r.outcome, Updater::Outcome::Same);

    // Nothing listens on the port of a server that has gone.
    QUrl gone;
    {
        AppcastServer s(appcast({"1"}));
        gone = s.url();
    }
    r = runCheck(pane, gone);
    EXPECT_EQ(r.outcome, Updater::Outcome::Failed);
    EXPECT_FALSE(r.error.isEmpty());
    EXPECT_TRUE(pane.m_status->text().startsWith("The update check failed"));
    {
        // The menu's command: its message window tells the failure as a warning.
        pane.m_updater->setFeedURL(gone);
        QSignalSpy spy(pane.m_updater, &Updater::finished);
        pane.checkForUpdates();
        ASSERT_TRUE(!spy.isEmpty() || spy.wait(20000));
        ASSERT_FALSE(pane.m_report.isNull());
        EXPECT_EQ(pane.m_report->icon(), QMessageBox::Warning);
        EXPECT_TRUE(pane.m_report->text().startsWith("The update check failed"));
        pane.m_report->close();
    }

    AppcastServer missing("no such feed", 404);
    r = runCheck(pane, missing.url());
    EXPECT_EQ(r.outcome, Updater::Outcome::Failed);
    EXPECT_TRUE(r.error.contains("404"));

    r = runCheck(pane, QUrl("file:///etc/hostname"));
    EXPECT_EQ(r.outcome, Updater::Outcome::Failed);
}

// A server that sends the feed a byte at a time keeps the check open no longer than its
// deadline: the check fails saying so, the server sees its connection closed, and the next check
// runs (it is not refused as one already running).
TEST(Updater, ASlowServerMeetsTheDeadline)
{
    qRegisterMetaType<Updater::Result>();
    HttpServer http;
    const QByteArray feed = appcast({"42.0"});
    http.set("/slow.xml", {200, feed.toStdString(), 0, "application/xml", "", false, 100});
    http.set("/appcast.xml", {200, feed.toStdString(), 0, "application/xml"});
    SparklePreferences pane;
    pane.m_updater->m_deadline_ms = 1500;
    const QString base = QString::fromStdString(http.base());
    Updater::Result r = runCheck(pane, QUrl(base + "/slow.xml"));
    EXPECT_EQ(r.outcome, Updater::Outcome::Failed);
    EXPECT_TRUE(r.error.contains("timed out after 1500 ms")) << r.error.toStdString();
    EXPECT_TRUE(pane.m_status->text().startsWith("The update check failed"));
    EXPECT_TRUE(apptest::waitFor([&] { return http.clientClosed() == 1; }));
    EXPECT_FALSE(pane.m_updater->checking());

    r = runCheck(pane, QUrl(base + "/appcast.xml"));
    EXPECT_EQ(r.outcome, Updater::Outcome::Newer);
    EXPECT_EQ(r.version, "42.0");
    if (!pane.m_report.isNull())
        pane.m_report->close();
}

TEST(HelpViewer, OpensTheIndexAndFollowsLinks)
{
    ASSERT_TRUE(HelpViewer::openPage("index"));
    HelpViewer *v = HelpViewer::current();
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->currentPage().toLocalFile().endsWith("help/index.html"));
    EXPECT_TRUE(v->browser()->toPlainText().contains("Pathlark Help"));
    EXPECT_TRUE(v->showPage("settings"));
    EXPECT_TRUE(v->browser()->toPlainText().contains("Trace and Ping"));
    // Every installed page is reachable from the contents.
    const QDir pages = QFileInfo(v->currentPage().toLocalFile()).dir();
    QFile contents(pages.filePath("index.html"));
    ASSERT_TRUE(contents.open(QIODevice::ReadOnly));
    const QString index = QString::fromUtf8(contents.readAll());
    for (const QString &page : pages.entryList({"*.html"}, QDir::Files))
        if (page != "index.html")
            EXPECT_TRUE(index.contains("href=\"" + page + "\"")) << page.toStdString();
    for (const char *bad : {"../../etc/passwd", "nosuchpage", "", "help/index"}) {
        EXPECT_FALSE(v->showPage(bad)) << bad;
        EXPECT_TRUE(v->browser()->toPlainText().contains("not installed")) << bad;
    }
    v->close();
}

TEST(Donation, ReminderAndDonatedFlag)
{
    Donation::setHasDonated(false);
    std::unique_ptr<Donation> d(Donation::make(QUrl("https://www.pathlark.org/donate")));
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->text()->toPlainText().contains("donation"));
    EXPECT_FALSE(Donation::hasDonated());
    auto *box = d->findChild<QCheckBox *>();
    ASSERT_NE(box, nullptr);
    box->click();
    EXPECT_TRUE(Donation::hasDonated());
    box->click();
    EXPECT_FALSE(Donation::hasDonated());
}

TEST(Desktop, Composition)
{
    QImage picture(100, 50, QImage::Format_RGB32);
    picture.fill(Qt::red);
    Desktop &d = Desktop::shared();
    const QSize screen(400, 400);
    struct Case {
        Desktop::FillStyle style;
        QPoint insidePicture;
        QPoint background; // (-1, -1): none
    };
    for (const Case &c : {Case{Desktop::FillStyle::Fit, {200, 200}, {200, 20}},
                          {Desktop::FillStyle::Fill, {5, 5}, {-1, -1}},
                          {Desktop::FillStyle::Stretch, {5, 395}, {-1, -1}},
                          {Desktop::FillStyle::Centre, {200, 200}, {10, 10}},
                          {Desktop::FillStyle::Tile, {5, 5}, {-1, -1}}}) {
        d.setFill(c.style, Qt::blue);
        const QImage out = d.compose(picture, screen);
        ASSERT_EQ(out.size(), screen);
        EXPECT_EQ(out.pixelColor(c.insidePicture), QColor(Qt::red)) << int(c.style);
        if (c.background.x() >= 0) {
            EXPECT_EQ(out.pixelColor(c.background), QColor(Qt::blue)) << int(c.style);
        }
    }
    EXPECT_EQ(Desktop::fillStyleNames().size(), 5);
    // No X server and no GNOME here: the choice is unavailable, and setting fails cleanly
    // while the picture is still written to the cache.
    EXPECT_FALSE(Desktop::available());
    EXPECT_FALSE(d.setDesktopImage(picture));
    EXPECT_TRUE(QImage(d.imagePath()).size().isValid());
}

TEST(NumberStepper, DelegateHearsUserChanges)
{
    QWidget placeholder;
    int heard = -1;
    NumberStepper s(&placeholder, 0, 10, 2, 4, NumberStepper::ControlSize::Small,
                    [&heard](NumberStepper *, int v) { heard = v; });
    EXPECT_EQ(s.parentWidget(), &placeholder);
    s.spinBox()->stepUp();
    EXPECT_EQ(heard, 6);
    s.setEnabled(false);
    EXPECT_FALSE(s.isEnabled());
}

// A failure whose text takes several lines makes the settings window grow to it: the text is not
// cut and the note under it stays in the window.
TEST(SettingsWindow, UpdatePaneGrowsToItsStatus)
{
    qRegisterMetaType<Updater::Result>();
    apptest::keepPublicAddressLocal();
    Preferences &p = Preferences::shared();
    p.loadPreferences();
    p.showPreferences(QStringLiteral("Update"));
    SparklePreferences *pane = p.prefsUpdate;
    const QString folder = QStringLiteral("/tmp/") + QStringLiteral("a folder name ").repeated(30);
    EXPECT_EQ(runCheck(*pane, QUrl::fromLocalFile(folder)).outcome, Updater::Outcome::Failed);
    QLabel *status = pane->m_status;
    auto *note = pane->findChild<QLabel *>(QStringLiteral("m_note"));
    ASSERT_NE(note, nullptr);
    EXPECT_GE(status->height(), status->heightForWidth(status->width()));
    EXPECT_LE(note->mapTo(&p, QPoint(0, note->height())).y(), p.height());
    EXPECT_GE(note->y(), status->geometry().bottom());
    p.close();
    // The public-address request the load started ends before the process does.
    EXPECT_TRUE(apptest::waitFor([] { return !ExternalIP::shared().busy(); }));
    Preferences::destroyShared();
}

TEST(SettingsWindow, PanesInToolbarOrderAndScreenshots)
{
    apptest::keepPublicAddressLocal();
    Preferences &p = Preferences::shared();
    p.loadPreferences();
    QStringList titles;
    for (QAction *a : p.toolbar()->actions())
        titles << a->text();
    EXPECT_EQ(titles, (QStringList{"General", "Trace and Ping", "Map", "Bandwidth", "Desktop",
                                   "Update"}));
    EXPECT_EQ(p.selectedIdentifier(), "General");
    const QByteArray shots = qgetenv("PATHLARK_SCREENSHOTS");
    p.showPreferences();
    // Placed low on the screen, the window moves up for a taller pane as far as it fits, never
    // above the screen's top.
    const QRect avail = p.screen()->availableGeometry();
    p.move(avail.left() + 40, avail.bottom() - p.frameGeometry().height() - 10);
    for (const char *name : {"General", "Trace and Ping", "Map", "Bandwidth", "Desktop", "Update"}) {
        const QString id = QString::fromLatin1(name);
        ASSERT_TRUE(p.selectPane(id));
        EXPECT_EQ(p.selectedIdentifier(), id);
        QTest::qWait(50);
        const QRect frame = p.frameGeometry();
        EXPECT_GE(frame.top(), avail.top()) << name;
        EXPECT_TRUE(frame.bottom() <= avail.bottom() || frame.top() == avail.top())
            << name << " ends at " << frame.bottom() << " on a screen ending at " << avail.bottom();
        EXPECT_LE(frame.right(), avail.right()) << name;
        if (!shots.isEmpty())
            p.grab().save(QString::fromLocal8Bit(shots) + "/settings-" +
                          QString(id).replace(' ', '_') + ".png");
    }
    EXPECT_FALSE(p.selectPane("No such pane"));
    // Each pane gets the window's size for it, whichever pane was shown before (a larger one
    // must not leave its size behind).
    std::map<QString, QSize> sizes;
    for (const char *name : {"General", "Update", "Trace and Ping", "General", "Map", "Update",
                             "Bandwidth", "General", "Desktop", "Map"}) {
        ASSERT_TRUE(p.selectPane(QString::fromLatin1(name)));
        QTest::qWait(20);
        const auto [it, first] = sizes.emplace(QString::fromLatin1(name), p.size());
        if (!first) {
            EXPECT_EQ(p.width(), it->second.width()) << name;
            EXPECT_NEAR(p.height(), it->second.height(), 1) << name;
        }
    }
    p.close();
    EXPECT_TRUE(apptest::waitFor([] { return !ExternalIP::shared().busy(); }));
    Preferences::destroyShared();
}

PATHLARK_APP_TEST_MAIN()
