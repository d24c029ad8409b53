// The whole quit with a run under way, for every run the quit program knows (tests/app): each
// mode RUNS times in the quit laboratory, a table of the time from the quit to the process's
// end (median and max), the phases' medians (the event loop's end, applicationWillTerminate's
// end, the exit's wait's end, the static objects' destruction, each since the quit), and how
// often the exit's wait ended within its bound and the static objects were destroyed. Goal: at most
// 500 ms for each, the wait ending every time; for hostlookup (Qt's own lookup unanswered at the
// quit, with --silent-dns) the quit's bound, 3000 ms. Run as root (it makes namespaces):
//   quit_bench [RUNS] [--silent-dns [--dns-timeout S]] [MODE...]
// (default: 5 runs of every mode but hostlookup; the silent name server's resolver waits S s a
// try, 1 by default).
#include "QuitLab.h"
#include "XdgTestDirs.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace
{
double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double number(const std::string &out, const std::regex &pattern, int group = 1)
{
    std::smatch m;
    return std::regex_search(out, m, pattern) ? std::stod(m[group].str()) : -1;
}
} // namespace

int main(int argc, char **argv)
{
    int runs = 5;
    bool silentResolver = false;
    int resolverTimeout = 1;
    std::vector<std::string> modes;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--silent-dns") == 0)
            silentResolver = true;
        else if (std::strcmp(argv[i], "--dns-timeout") == 0 && i + 1 < argc)
            resolverTimeout = std::clamp(std::atoi(argv[++i]), 1, 30);
        else if (modes.empty() && std::isdigit(static_cast<unsigned char>(argv[i][0])))
            runs = std::max(1, std::atoi(argv[i]));
        else
            modes.emplace_back(argv[i]);
    }
    if (modes.empty())
        modes = quitlab::MODES;
    char tmpl[] = "/tmp/plquitbenchXXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    testenv::useXdgRoot(tmpl);
    // The public-address service at a closed loopback port, as the quit test has it.
    QDir().mkpath(QString::fromLocal8Bit(tmpl) + QStringLiteral("/config/Pathlark"));
    QFile settings(QString::fromLocal8Bit(tmpl) + QStringLiteral("/config/Pathlark/Pathlark.conf"));
    if (!settings.open(QIODevice::WriteOnly) ||
        settings.write("[General]\nPREFS_Ext_IP_url=http://127.0.0.1:9/\n") < 0)
        return 1;
    settings.close();
    quitlab::Lab lab(silentResolver, resolverTimeout);

    const std::regex quitting("quitting at ([0-9.]+)");
    const std::regex phases("phases: loop ([0-9.]+) ms, terminate ([0-9.]+) ms");
    const std::regex waited("exit wait ended after ([0-9.]+) ms");
    const std::regex destroyedAt("destroyed at ([0-9.]+)");
    std::printf("%-12s %4s %10s %8s %8s %10s %10s %10s %6s %9s\n", "mode", "runs", "median ms",
                "max ms", "loop", "terminate", "exit wait", "destroyed", "ended", "destroyed");
    int failed = 0;
    for (const std::string &mode : modes) {
        std::vector<double> total, loop, terminate, wait, statics;
        int ended = 0, destroyed = 0;
        std::string odd;
        for (int i = 0; i < runs; ++i) {
            const quitlab::Run run = lab.run(PATHLARK_QUITPROG, mode);
            const double quitAt = number(run.out, quitting);
            if (run.status != 0 || quitAt < 0) {
                odd = run.out;
                continue;
            }
            total.push_back(run.endedMs - quitAt);
            if (number(run.out, phases) >= 0) {
                loop.push_back(number(run.out, phases, 1));
                terminate.push_back(number(run.out, phases, 2));
            }
            if (number(run.out, waited) >= 0)
                wait.push_back(number(run.out, waited));
            if (number(run.out, destroyedAt) >= 0)
                statics.push_back(number(run.out, destroyedAt) - quitAt);
            const bool waitEnded = number(run.out, waited) >= 0;
            if (!waitEnded && odd.empty())
                odd = run.out;
            ended += waitEnded;
            destroyed += run.out.find("destroyed at ") != std::string::npos;
        }
        const double max = total.empty() ? -1 : *std::max_element(total.begin(), total.end());
        std::printf("%-12s %4d %10.0f %8.0f %8.0f %10.0f %10.0f %10.0f %3d/%-2d %6d/%-2d\n",
                    mode.c_str(), int(total.size()), median(total), max, median(loop),
                    median(terminate), median(wait), median(statics), ended, runs, destroyed, runs);
        std::fflush(stdout);
        if (!odd.empty())
            std::printf("  a run that failed or was cut short said:\n%s\n", odd.c_str());
        const double goal = mode == "hostlookup" ? 3000 : 500;
        failed += int(total.size()) != runs || ended != runs || max > goal;
    }
    QDir(QString::fromLocal8Bit(tmpl)).removeRecursively();
    return failed == 0 ? 0 : 1;
}
