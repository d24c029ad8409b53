// The colour queries from worker threads while the GUI thread changes the colours and the port
// table: every answer is a colour that was set at some moment, and no query waits for the GUI
// thread (it is busy changing colours the whole time).
#include "../app/AppTestEnv.h"

#include "ColorWell.h"
#include "Colours.h"
#include "MapSettingsView.h"

#include <netinet/in.h>

#include <atomic>
#include <set>
#include <thread>

namespace
{

TEST(MapColoursTest, QueriesFromWorkersWhileTheGuiChangesColours)
{
    MapSettingsView v;
    v.m_port_array.clear();
    v.saveDefaults();
    std::atomic<bool> stop{false};
    std::atomic<int> queries{0};
    std::atomic<int> strays{0};
    // Colours the GUI thread sets: red levels 1...12 for TCP (each change is a whole save), and
    // the hue-made port rows.
    const auto valid = [](const QColor &c) {
        return (c.green() == 0 && c.blue() == 0 && c.red() >= 1 && c.red() <= 12) ||
               c == darkRed() || c.hsvSaturation() == 255;
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < 2; ++w) {
        workers.emplace_back([&, w] {
            flow_t f{};
            f.hdr.prot = IPPROTO_TCP;
            while (!stop.load()) {
                f.hdr.src_port = static_cast<uint16_t>(1 + queries.load() % 50);
                f.hdr.dst_port = static_cast<uint16_t>(w + 60000);
                const QColor c = w == 0 ? v.flowColor(f) : v.protocolColor(IPPROTO_TCP);
                if (!valid(c))
                    ++strays;
                ++queries;
            }
        });
    }
    for (int i = 1; i <= 12; ++i) {
        v.m_color_tcp->choose(QColor(i, 0, 0));
        if (i % 4 == 0)
            v.editPortTable(0); // adds the next port, saves and publishes
    }
    apptest::waitFor([&] { return queries.load() > 1000; }, 5000);
    stop = true;
    for (std::thread &t : workers)
        t.join();
    EXPECT_GT(queries.load(), 0);
    EXPECT_EQ(strays.load(), 0);
    EXPECT_EQ(v.protocolColor(IPPROTO_TCP), QColor(12, 0, 0));
    EXPECT_EQ(v.m_port_array.size(), 3);
}

} // namespace

PATHLARK_APP_TEST_MAIN()
