// pathlark2helper: the root service that makes raw sockets and capture descriptors, starts
// allow-listed programs and hands their pipes to Pathlark.
#include "AllowList.h"
#include "Children.h"
#include "HelperLog.h"
#include "HelperWire.h"
#include "Install.h"
#include "Server.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

namespace
{

void usage()
{
    std::fprintf(stderr, "usage: pathlark2helper [--socket PATH] [--config PATH] [--foreground]\n"
                         "                       [--execute-timeout SECONDS]\n"
                         "       pathlark2helper --version\n"
                         "       pathlark2helper --install UID\n");
}

// Descriptors 0-2 exist (children and logs rely on them); everything else inherited is
// close-on-exec.
void tidyDescriptors()
{
    for (int fd = 0; fd < 3; fd++) {
        if (fcntl(fd, F_GETFD) < 0) {
            int n = open("/dev/null", O_RDWR);
            if (n >= 0 && n != fd) {
                dup2(n, fd);
                close(n);
            }
        }
    }
    // systemd's socket is descriptor 3 and is marked close-on-exec once taken.
    syscall(SYS_close_range, 4, ~0U, CLOSE_RANGE_CLOEXEC);
}

// The descriptors the helper's caps let its clients make it hold at once: every connection with
// its requests in flight, each holding a few (a program's pipes, a socket on its way), and the
// pidfd of every program running.
constexpr rlim_t kDescriptorsNeeded = 4096;

// A service manager may start the helper with a soft limit (1,024) below what the caps need;
// then a client within its caps could exhaust descriptors that the other clients need.
void raiseDescriptorLimit()
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= kDescriptorsNeeded)
        return;
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
            getrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < kDescriptorsNeeded)
        helper::logf("the open-file limit is %llu, below the %llu descriptors the helper's caps "
                     "may need",
                     static_cast<unsigned long long>(lim.rlim_cur),
                     static_cast<unsigned long long>(kDescriptorsNeeded));
}

// SIGTERM (a service manager's stop) and SIGINT end the helper as QUIT does: its children are
// ended and every count of lines not logged is written before it exits. They are blocked in every
// thread (those made later inherit the mask; a child's is cleared before it runs its program) and
// taken by a thread of their own, where the exit runs as on any other thread; one more during an
// exit ends the helper at once.
void takeStopSignals(helper::Server &server)
{
    const sigset_t set = helper::stopSignals();
    try {
        std::thread([&server, set] {
            int sig = 0;
            while (sigwait(&set, &sig) != 0) {
            }
            server.stop(sig);
        }).detach();
    } catch (const std::exception &) {
        // Without the thread they end the helper at once, as they would by default.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        helper::logf("no thread for SIGTERM and SIGINT: they end the helper without ending its "
                     "children or writing the counts of lines not logged");
    }
}

} // namespace

int main(int argc, char **argv)
{
    // A child on its way to a program, started by the helper itself: nothing else runs first.
    if (argc > 1 && std::strcmp(argv[1], "--gate") == 0)
        helper::runGate(argc, argv);
    // The guard of the children, started by the helper itself with its socket as input.
    if (argc == 2 && std::strcmp(argv[1], "--guard") == 0)
        helper::runChildGuard(0);
    helper::Options opts;
    bool install = false;
    long installUid = -1;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--version") {
            std::printf("%s\n", helperwire::kHelperVersion);
            return 0;
        } else if (a == "--socket" && i + 1 < argc) {
            opts.socketPath = argv[++i];
        } else if (a == "--config" && i + 1 < argc) {
            opts.configPath = argv[++i];
        } else if (a == "--execute-timeout" && i + 1 < argc) {
            char *end = nullptr;
            const long secs = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || secs < 1 || secs > 3600) {
                usage();
                return 2;
            }
            opts.executeTimeout = std::chrono::seconds(secs);
        } else if (a == "--foreground") {
            opts.foreground = true;
        } else if (a == "--install" && i + 1 < argc) {
            install = true;
            char *end = nullptr;
            installUid = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || installUid < 0) {
                usage();
                return 2;
            }
        } else {
            usage();
            return 2;
        }
    }
    tidyDescriptors();
    signal(SIGPIPE, SIG_IGN);
    helper::logInit(helperwire::kHelperId, opts.foreground || install);
    helper::logf("Starting: %s", argv[0]);
    if (install)
        return helper::runInstall(static_cast<uid_t>(installUid), opts.configPath);
    if (geteuid() != 0) {
        helper::logf("pathlark2helper must run as root");
        return 1;
    }

    // Before any thread is made, so that every thread has them blocked.
    const sigset_t stop = helper::stopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    raiseDescriptorLimit();
    helper::AllowList allow = helper::AllowList::builtin();
    std::string why;
    if (!allow.loadConfig(opts.configPath, why)) {
        helper::logf("configuration refused: %s", why.c_str());
        return 1;
    }
    helper::Server server(opts, std::move(allow));
    if (!server.listen()) {
        helper::logf("Failed to create service.");
        return 1;
    }
    const bool activated = getenv("INVOCATION_ID") != nullptr;
    if (!opts.foreground && !activated) {
        // Started by the application: the socket is ready, so the parent may return now.
        pid_t pid = fork();
        if (pid < 0) {
            helper::logf("fork: %s", std::strerror(errno));
            return 1;
        }
        if (pid > 0)
            _exit(0);
        setsid();
        if (chdir("/") != 0) {
        }
        int n = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (n >= 0) {
            dup2(n, 0);
            dup2(n, 1);
            dup2(n, 2);
            close(n);
        }
    }
    std::string guardWhy;
    if (!helper::startChildGuard(guardWhy))
        helper::logf("%s; no program starts until a guard runs", guardWhy.c_str());
    takeStopSignals(server);
    helper::logf("Configuring connection event handler for helper");
    server.run();
}
