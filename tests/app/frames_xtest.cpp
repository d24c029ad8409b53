// Window frames across relaunches of the real executable on a private X server with no window
// manager, so that X reports exactly the frames the application asks for: every window the
// main menu opens, moved and resized by an X client, comes back with that frame (also at the top
// edge of the screen), and stays so over five launches; so do two flow monitors of one source,
// each with its own frame. The application runs in a private
// namespace with a test helper (display :134 unless PATHLARK_FRAMES_DISPLAY names another).
#include "XSession.h"

#include <QRegularExpression>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libdbus-1\nleak:libfontconfig\n";
}

namespace
{

using xsession::waitUntil;

std::string display()
{
    const char *d = getenv("PATHLARK_FRAMES_DISPLAY");
    return d != nullptr && *d != '\0' ? d : ":134";
}

struct Frame {
    int x = 0, y = 0, w = 0, h = 0;
    auto operator<=>(const Frame &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Frame &f)
{
    return out << f.x << "," << f.y << " " << f.w << "x" << f.h;
}

std::ostream &operator<<(std::ostream &out, const std::vector<Frame> &frames)
{
    for (const Frame &f : frames)
        out << "[" << f << "] ";
    return out;
}

// The windows the main menu opens, by title, with the flag that reopens them at launch (the
// first tool window opens at every launch), and whether the test resizes them: the local network
// window keeps its picture's proportions, so it is only moved.
struct Window {
    const char *title;
    const char *flag;
    bool resize;
};
const Window kWindows[] = {
    {"Network Tools", nullptr, true},
    {"Bandwidth Monitor", "BW_WindowVisible", true},
    {"World Map", "MAP_WindowVisible", true},
    {"Local Network", "LOCALNETWORK_WindowVisible", false},
    {"Wi-Fi Monitor", "WIFIMONITOR_WindowVisible", true},
    {"DNS Server Benchmark", "DNSSERVERPERF_WindowVisible", true},
    {"Flow Distribution", "APP_FlowDistributionVisible", true},
    {"Flow Inspector", "INSPECTOR_WindowVisible", true},
    {"Flow Usage", "APP_FlowUsageVisible", true},
};

// The mapped window whose title is `title`; "" while there is none.
std::string windowId(const xsession::XServer &x, const std::string &title)
{
    const std::string ids = x.x("xdotool search --onlyvisible --name '^" + title + "$'");
    return ids.substr(0, ids.find('\n'));
}

std::optional<Frame> frameOf(const xsession::XServer &x, const std::string &id)
{
    static const QRegularExpression re(R"(Position: (-?\d+),(-?\d+).*\n\s*Geometry: (\d+)x(\d+))");
    const auto m = re.match(QString::fromStdString(x.x("xdotool getwindowgeometry " + id)));
    if (!m.hasMatch())
        return std::nullopt;
    return Frame{m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
                 m.captured(4).toInt()};
}

// Every window's frame once all are mapped and none moves any more (a window that fits itself
// to its picture does so right after it is shown). With `want`, the frames must have come to
// those: a loaded machine may take long to restore them, so the wait is for them, and the last
// frames seen are returned when they never come.
std::map<std::string, Frame> settledFrames(const xsession::XServer &x,
                                           const std::map<std::string, Frame> *want = nullptr)
{
    std::map<std::string, std::string> ids;
    const bool mapped = waitUntil(
        [&] {
            for (const Window &w : kWindows)
                if (ids[w.title].empty())
                    ids[w.title] = windowId(x, w.title);
            for (const auto &[title, id] : ids)
                if (id.empty())
                    return false;
            return true;
        },
        90000);
    for (const auto &[title, id] : ids)
        EXPECT_FALSE(id.empty()) << title << " did not open";
    if (!mapped)
        return {};
    std::map<std::string, Frame> last;
    int same = 0;
    waitUntil(
        [&] {
            std::map<std::string, Frame> now;
            for (const auto &[title, id] : ids)
                if (const auto f = frameOf(x, id))
                    now[title] = *f;
            same = now == last && (want == nullptr || now == *want) ? same + 1 : 0;
            last = now;
            return same >= 5;
        },
        want == nullptr ? 30000 : 90000);
    return last;
}

// The flow monitors' windows, and their frames in order (their titles are alike: they are told
// apart by their frames).
std::vector<std::string> monitorIds(const xsession::XServer &x)
{
    std::vector<std::string> ids;
    std::istringstream out(x.x("xdotool search --onlyvisible --name '^Flow Monitor'"));
    for (std::string id; std::getline(out, id);)
        ids.push_back(id);
    return ids;
}

std::vector<Frame> monitorFrames(const xsession::XServer &x)
{
    std::vector<Frame> frames;
    for (const std::string &id : monitorIds(x))
        if (const auto f = frameOf(x, id))
            frames.push_back(*f);
    std::sort(frames.begin(), frames.end());
    return frames;
}

} // namespace

TEST(WindowFramesApp, EveryWindowComesBackWithItsFrame)
{
    if (!xsession::have("Xvfb") || !xsession::have("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed";
    xsession::XServer x(display(), "1600x1000");
    ASSERT_TRUE(x.ok()) << "Xvfb did not start on " << display();
    testnet::ScopedNetns ns("frm");
    ns.ip("link set lo up");
    // The flow monitors take the interface with an address.
    ns.vethPair("fm0", "fm1");
    ns.ip("addr add 10.99.237.1/24 dev fm0");
    helpertest::HelperProcess helper(ns.name());
    // Two flow monitors of one source, stopped, reopen at every launch.
    QString settings = QStringLiteral("DONATION_HasDonated=true\nAPP_FlowMonitorVisible=true\n"
                                      "PREFS_ResumeFlowMonitor=false\n"
                                      "FlowMonitor_keys=first., second.\n");
    for (const Window &w : kWindows)
        if (w.flag != nullptr)
            settings += QString::fromLatin1(w.flag) + QStringLiteral("=true\n");
    xsession::AppDirs dirs(settings);
    auto launch = [&] { return xsession::startApp(PATHLARK_APP_BIN, ns, display(), dirs, helper); };
    auto quit = [](std::unique_ptr<xsession::Spawned> &app) {
        const int status = app->stop(60000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ended with " << status;
    };

    // First launch: each window is moved (the tool window to the top edge) and most resized.
    std::map<std::string, Frame> left;
    std::vector<Frame> monitorsLeft;
    {
        auto app = launch();
        const std::map<std::string, Frame> first = settledFrames(x);
        ASSERT_EQ(first.size(), std::size(kWindows));
        int i = 0;
        for (const Window &w : kWindows) {
            const std::string id = windowId(x, w.title);
            const Frame was = first.at(w.title);
            const Frame want{40 + 50 * i, 37 * i, was.w + (w.resize ? 24 : 0),
                             was.h + (w.resize ? 16 : 0)};
            x.x("xdotool windowmove " + id + " " + std::to_string(want.x) + " " +
                std::to_string(want.y));
            if (w.resize)
                x.x("xdotool windowsize " + id + " " + std::to_string(want.w) + " " +
                    std::to_string(want.h));
            EXPECT_TRUE(waitUntil([&] { return frameOf(x, id) == want; }, 30000))
                << w.title << " is at " << frameOf(x, id).value_or(Frame{}) << ", not " << want;
            ++i;
        }
        left = settledFrames(x);

        // The two monitors: one moved to the top edge, both resized differently.
        ASSERT_TRUE(waitUntil([&] { return monitorFrames(x).size() == 2; }, 60000));
        int m = 0;
        for (const std::string &id : monitorIds(x)) {
            const Frame want{700 + 90 * m, 310 * m, 820 + 40 * m, 500 - 60 * m};
            x.x("xdotool windowmove " + id + " " + std::to_string(want.x) + " " +
                std::to_string(want.y));
            x.x("xdotool windowsize " + id + " " + std::to_string(want.w) + " " +
                std::to_string(want.h));
            EXPECT_TRUE(waitUntil([&] { return frameOf(x, id) == want; }, 30000))
                << "monitor " << m << " is at " << frameOf(x, id).value_or(Frame{});
            monitorsLeft.push_back(want);
            ++m;
        }
        std::sort(monitorsLeft.begin(), monitorsLeft.end());
        quit(app);
    }
    EXPECT_EQ(left.at("Network Tools").y, 0);
    ASSERT_EQ(monitorsLeft.size(), 2u);
    EXPECT_EQ(monitorsLeft[0].y, 0);

    // Four more launches: every frame as it was left, the map's height too.
    for (int launchNo = 2; launchNo <= 5; ++launchNo) {
        auto app = launch();
        const std::map<std::string, Frame> now = settledFrames(x, &left);
        for (const Window &w : kWindows)
            EXPECT_EQ(now.count(w.title) ? now.at(w.title) : Frame{}, left.at(w.title))
                << w.title << " at launch " << launchNo;
        EXPECT_TRUE(waitUntil([&] { return monitorFrames(x) == monitorsLeft; }, 30000))
            << "flow monitors at launch " << launchNo << ": " << monitorFrames(x);
        quit(app);
    }
}
