// Runs one helper request as whatever user starts it (the tests start it as another uid):
//   helper_probe SOCKET PROGRAM                 prints the reply of "EXECUTE PROGRAM echo probe"
//   helper_probe SOCKET terminate PID SIG START prints "sent" or the helper's refusal
//   helper_probe SOCKET hold PROGRAM            prints the "echo probe" reply, waits for a line
//                                               on standard input, and prints it again
//   helper_probe SOCKET flood N [UID]           connects N times, sending nothing (started as
//                                               root with UID: each time as the next uid from it)
//   helper_probe SOCKET bpf INTERFACE           prints "opened" or the helper's refusal of a
//                                               capture descriptor
//   helper_probe SOCKET raw                     the same for a raw ICMP socket
//   helper_probe SOCKET bad N                   sends N requests the helper refuses (unknown
//                                               commands, pid 1 to end or reap, a program not
//                                               allowed, in turn), each answered
//   helper_probe SOCKET unknown N               sends N unknown commands, each answered
//   helper_probe SOCKET signal N                starts a process of its own that ignores SIGTERM
//                                               and has the helper send it SIGTERM N times
//   helper_probe SOCKET quit N                  sends QUIT N times, each answered (another user
//                                               is connected)
//   helper_probe SOCKET startquit PROGRAM ARGV.. starts PROGRAM with ARGV (argument 0 first)
//                                               as "process", waits for its first output, sends
//                                               QUIT and prints the program's pid and the answer
//                                               to QUIT, a line each (another client process is
//                                               connected)
//   helper_probe SOCKET execute N PROGRAM ARG.. runs PROGRAM ARG... N times through EXECUTE,
//                                               from 8 threads, each answered "Success: "
//   helper_probe SOCKET users COUNT UID N       started as root: as each of COUNT uids from UID,
//                                               connects and sends N unknown commands
// and exits 0 when the helper answered.
#include "HelperClient.h"
#include "nadr.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>
#include <atomic>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 64;
    if (std::strcmp(argv[2], "flood") == 0 && argc >= 4) {
        sockaddr_un sa{};
        if (!helperwire::socketAddress(argv[1], sa))
            return 64;
        const long firstUid = argc >= 5 ? std::atol(argv[4]) : -1;
        for (int i = std::atoi(argv[3]); i > 0; --i) {
            // The peer's credentials are taken at connect: the effective uid, given back after.
            if (firstUid >= 0 && setresuid(-1, static_cast<uid_t>(firstUid + i), -1) != 0)
                return 3;
            const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
                return 2;
            close(s);
            if (firstUid >= 0 && setresuid(-1, 0, -1) != 0)
                return 3;
        }
        return 0;
    }
    if (std::strcmp(argv[2], "users") == 0 && argc >= 6) {
        const long count = std::atol(argv[3]), firstUid = std::atol(argv[4]);
        const int n = std::atoi(argv[5]);
        for (long i = 0; i < count; ++i) {
            helperclient::HelperClient user;
            user.setLog([](const std::string &) {});
            // The peer's credentials are taken at connect: the effective uid, given back after.
            if (setresuid(-1, static_cast<uid_t>(firstUid + i), -1) != 0)
                return 3;
            const bool started = user.start(argv[1]);
            if (setresuid(-1, 0, -1) != 0)
                return 3;
            if (!started)
                return 2;
            for (int k = 0; k < n; ++k)
                if (user.send("NO SUCH COMMAND") != "Failed(-1): ")
                    return 1;
        }
        return 0;
    }
    helperclient::HelperClient client;
    if (!client.start(argv[1]))
        return 2;
    if (std::strcmp(argv[2], "unknown") == 0 && argc >= 4) {
        client.setLog([](const std::string &) {});
        for (int i = std::atoi(argv[3]); i > 0; --i)
            if (client.send("NO SUCH COMMAND") != "Failed(-1): ")
                return 1;
        return 0;
    }
    if (std::strcmp(argv[2], "signal") == 0 && argc >= 4) {
        int ready[2];
        if (pipe(ready) != 0)
            return 3;
        const pid_t child = fork();
        if (child == 0) {
            signal(SIGTERM, SIG_IGN);
            if (write(ready[1], "r", 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        char r = 0;
        std::uint64_t start = 0;
        if (child < 0 || read(ready[0], &r, 1) != 1 || !helperwire::processStartTime(child, start))
            return 3;
        int rc = 0;
        for (int i = std::atoi(argv[3]); i > 0 && rc == 0; --i)
            if (!client.terminateProcess(child, SIGTERM, start).empty())
                rc = 1;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return rc;
    }
    if (std::strcmp(argv[2], "quit") == 0 && argc >= 4) {
        for (int i = std::atoi(argv[3]); i > 0; --i) {
            const helperclient::Json reply =
                client.request(helperclient::Json{{"request", "QUIT"}}, nullptr);
            if (reply.value("reply", "").rfind("Success: ended 0 program(s)", 0) != 0)
                return 1;
        }
        return 0;
    }
    if (std::strcmp(argv[2], "startquit") == 0 && argc >= 5) {
        std::vector<int> fds;
        const int pid = client.launchPrivCommand(
            argv[3], std::vector<std::string>(argv + 4, argv + argc), "r", fds);
        char buf[64];
        if (pid <= 0 || read(fds[0], buf, sizeof buf) <= 0)
            return 3;
        close(fds[0]);
        const helperclient::Json reply =
            client.request(helperclient::Json{{"request", "QUIT"}}, nullptr);
        const std::string text = reply.is_object() ? reply.value("reply", "") : "";
        std::printf("%d\n%s\n", pid, text.c_str());
        return text.empty() ? 1 : 0;
    }
    if (std::strcmp(argv[2], "execute") == 0 && argc >= 5) {
        // From 8 threads at once, as a client with many windows would.
        std::string line = "EXECUTE";
        for (int i = 4; i < argc; ++i)
            line += std::string(" ") + argv[i];
        std::atomic<int> left{std::atoi(argv[3])}, failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                while (left.fetch_sub(1) > 0)
                    if (client.send(line).rfind("Success: ", 0) != 0)
                        ++failed;
            });
        for (std::thread &t : threads)
            t.join();
        return failed == 0 ? 0 : 1;
    }
    if (std::strcmp(argv[2], "terminate") == 0) {
        if (argc < 6)
            return 64;
        const std::string why = client.terminateProcess(
            std::atoi(argv[3]), std::atoi(argv[4]), std::strtoull(argv[5], nullptr, 10));
        std::printf("%s\n", why.empty() ? "sent" : why.c_str());
        return why == "no reply from the privileged helper" ? 1 : 0;
    }
    if (std::strcmp(argv[2], "bpf") == 0 && argc >= 4) {
        const int fd = client.socket_BPF(argv[3], false);
        std::printf("%s\n", fd >= 0 ? "opened" : getlastnetworkerror());
        return 0;
    }
    if (std::strcmp(argv[2], "raw") == 0) {
        const int fd = client.socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        std::printf("%s\n", fd >= 0 ? "opened" : getlastnetworkerror());
        return 0;
    }
    if (std::strcmp(argv[2], "bad") == 0 && argc >= 4) {
        client.setLog([](const std::string &) {});
        for (int i = std::atoi(argv[3]); i > 0; --i) {
            std::vector<int> fds;
            bool answered = false;
            switch (i % 4) {
            case 0:
                answered = client.send("NO SUCH COMMAND") == "Failed(-1): ";
                break;
            case 1:
                answered = client.terminateProcess(1, SIGKILL, 0) == "pid 1 is never signalled";
                break;
            case 2:
                answered = client.terminateAndReap(1, SIGKILL).rfind("Failed(-1): ", 0) == 0;
                break;
            default:
                answered =
                    client.launchPrivCommand("/bin/false", {"false"}, "r", fds) < 0 &&
                    std::strcmp(getlastnetworkerror(), "program not allowed: /bin/false") == 0;
                break;
            }
            if (!answered)
                return 1;
        }
        return 0;
    }
    if (std::strcmp(argv[2], "hold") == 0 && argc >= 4) {
        const std::string line = std::string("EXECUTE ") + argv[3] + " echo probe";
        std::printf("%s\n", client.send(line).c_str());
        std::fflush(stdout);
        char buf[16];
        if (std::fgets(buf, sizeof buf, stdin) == nullptr)
            return 3;
        const std::string again = client.send(line);
        std::printf("%s\n", again.c_str());
        return again.empty() ? 1 : 0;
    }
    std::string reply = client.send(std::string("EXECUTE ") + argv[2] + " echo probe");
    std::printf("%s\n", reply.c_str());
    return reply.empty() ? 1 : 0;
}
