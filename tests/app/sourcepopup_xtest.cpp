// The flow monitor's source pop-up in the real Pathlark on a private X server (Xvfb on display
// :135 unless PATHLARK_POPUP_DISPLAY names another), clicked as a user clicks it: open while
// interfaces come, its list grows to hold every entry, rather than keeping the height it opened
// with and scroll arrows.
#include "XSession.h"

#include <QRegularExpression>
#include <QString>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace
{

std::string display()
{
    const char *d = getenv("PATHLARK_POPUP_DISPLAY");
    return d != nullptr && *d != '\0' ? d : ":135";
}

std::set<std::string> visibleWindows(const xsession::XServer &x)
{
    std::set<std::string> ids;
    std::istringstream out(x.x("xdotool search --onlyvisible --class Pathlark"));
    for (std::string id; std::getline(out, id);)
        ids.insert(id);
    return ids;
}

int heightOf(const xsession::XServer &x, const std::string &id)
{
    static const QRegularExpression re(R"(Geometry: \d+x(\d+))");
    const auto m = re.match(QString::fromStdString(x.x("xdotool getwindowgeometry " + id)));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// Clicks the source pop-up of the monitor window `monitor`: the list window that opens, or "".
std::string openPopUp(const xsession::XServer &x, const std::string &monitor)
{
    const std::set<std::string> before = visibleWindows(x);
    x.x("xdotool mousemove --window " + monitor + " 170 38 click 1");
    std::string list;
    xsession::waitUntil(
        [&] {
            for (const std::string &id : visibleWindows(x))
                if (!before.contains(id))
                    list = id;
            return !list.empty();
        },
        10000);
    return list;
}

void closePopUp(const xsession::XServer &x, const std::string &list)
{
    x.x("xdotool key Escape");
    xsession::waitUntil([&] { return !visibleWindows(x).contains(list); }, 10000);
}

} // namespace

TEST(SourcePopUpApp, ShowsEveryEntryAfterInterfacesCame)
{
    if (!xsession::have("Xvfb") || !xsession::have("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed";
    xsession::XServer x(display(), "1280x800");
    ASSERT_TRUE(x.ok()) << "Xvfb did not start on " << display();
    testnet::ScopedNetns ns("pop");
    ns.ip("link set lo up");
    ns.vethPair("pp0", "pq0");
    ns.ip("addr add 10.99.236.1/30 dev pp0");
    helpertest::HelperProcess helper(ns.name());
    // One stopped monitor reopens at launch.
    xsession::AppDirs dirs(QStringLiteral("DONATION_HasDonated=true\nAPP_FlowMonitorVisible=true\n"
                                          "PREFS_ResumeFlowMonitor=false\nFlowMonitor_keys=first.\n"));
    auto app = xsession::startApp(PATHLARK_APP_BIN, ns, display(), dirs, helper);
    std::string monitor;
    ASSERT_TRUE(xsession::waitUntil(
        [&] {
            const std::string ids = x.x("xdotool search --onlyvisible --name '^Flow Monitor'");
            monitor = ids.substr(0, ids.find('\n'));
            return !monitor.empty();
        },
        90000));
    // At the top of the screen, as the monitor was found.
    x.x("xdotool windowmove " + monitor + " 0 0");
    std::string list = openPopUp(x, monitor);
    ASSERT_FALSE(list.empty());
    const int first = heightOf(x, list);
    ASSERT_GT(first, 0);

    // Three more interfaces while the list is open: once they are noticed it holds their rows.
    for (int i = 1; i <= 3; ++i) {
        const std::string n = std::to_string(i);
        ns.vethPair("pp" + n, "pq" + n);
        ns.ip("addr add 10.99.236." + std::to_string(i * 4 + 1) + "/30 dev pp" + n);
    }
    int later = first;
    const bool grew = xsession::waitUntil(
        [&] {
            later = heightOf(x, list);
            return later >= first + 3 * 15;
        },
        30000);
    EXPECT_TRUE(grew) << "the list stayed " << later << " px high (" << first << " px before)";
    closePopUp(x, list);
    // Opened again, it is as tall.
    list = openPopUp(x, monitor);
    EXPECT_GE(heightOf(x, list), first + 3 * 15);
    closePopUp(x, list);
    const int status = app->stop(60000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ended with " << status;
}
