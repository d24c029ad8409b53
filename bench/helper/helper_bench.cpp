// Request round trips through a real pathlark2helper (run as root): a reply-only request, a
// socket handed over as a descriptor, and the same from 8 threads at once on one connection.
#include "HelperClient.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace
{

// One helper for the whole run, on a socket in a private temporary directory.
struct Helper {
    std::string dir, socket;
    pid_t pid = -1;
    helperclient::HelperClient client;
    Helper()
    {
        client.setLog([](const std::string &) {});
        char tmpl[] = "/tmp/plbenchXXXXXX";
        dir = mkdtemp(tmpl);
        socket = dir + "/helper.sock";
        pid = fork();
        if (pid == 0) {
            execl(PATHLARK_HELPER_BIN, PATHLARK_HELPER_BIN, "--foreground", "--socket",
                  socket.c_str(), "--config", (dir + "/none.conf").c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        struct stat st {
        };
        for (int i = 0; i < 500 && stat(socket.c_str(), &st) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!client.start(socket))
            std::abort();
    }
    ~Helper()
    {
        client.shutdown();
        waitpid(pid, nullptr, 0);
        rmdir(dir.c_str());
    }
};

Helper &helper()
{
    static Helper h;
    return h;
}

void BM_ReplyOnly(benchmark::State &state)
{
    auto &c = helper().client;
    for (auto _ : state)
        benchmark::DoNotOptimize(c.pktapCreate("lo"));
}
BENCHMARK(BM_ReplyOnly)->UseRealTime()->Threads(1)->Threads(8);

void BM_SocketDescriptor(benchmark::State &state)
{
    auto &c = helper().client;
    for (auto _ : state) {
        int fd = c.socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        if (fd < 0)
            state.SkipWithError("no socket");
        close(fd);
    }
}
BENCHMARK(BM_SocketDescriptor)->UseRealTime()->Threads(1)->Threads(8);

} // namespace

BENCHMARK_MAIN();
