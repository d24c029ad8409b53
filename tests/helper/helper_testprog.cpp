// A small program that the helper tests put on the helper's allow-list: it prints, exits, kills
// itself or waits, as its first argument says.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 64;
    const std::string mode = argv[1];
    if (mode == "echo") { // the remaining arguments, blank-separated, and a newline
        for (int i = 2; i < argc; i++)
            std::printf("%s%s", argv[i], i + 1 < argc ? " " : "");
        std::printf("\n");
        return 0;
    }
    if (mode == "argv") { // the whole vector, argument 0 included
        for (int i = 0; i < argc; i++)
            std::printf("%s%s", argv[i], i + 1 < argc ? " " : "\n");
        return 0;
    }
    if (mode == "utf8split") { // one two-byte character written in two pieces, apart in time
        if (write(1, "caf\xc3", 4) != 4)
            return 1;
        usleep(300 * 1000);
        if (write(1, "\xa9\n", 2) != 2)
            return 1;
        return 0;
    }
    if (mode == "argc") {
        std::printf("%d\n", argc);
        return 0;
    }
    if (mode == "exit" && argc >= 3) { // exit N [TEXT]
        if (argc >= 4)
            std::printf("%s\n", argv[3]);
        return std::atoi(argv[2]);
    }
    if (mode == "signal" && argc >= 3) { // prints, then dies of signal N
        std::printf("before\n");
        std::fflush(stdout);
        signal(std::atoi(argv[2]), SIG_DFL);
        raise(std::atoi(argv[2]));
        return 0;
    }
    if (mode == "bytes" && argc >= 3) { // N bytes of 'x'
        long n = std::atol(argv[2]);
        std::string chunk(4096, 'x');
        while (n > 0) {
            long k = n < 4096 ? n : 4096;
            std::fwrite(chunk.data(), 1, static_cast<size_t>(k), stdout);
            n -= k;
        }
        return 0;
    }
    if (mode == "sleep" && argc >= 3) { // sleeps N seconds
        sleep(static_cast<unsigned>(std::atoi(argv[2])));
        return 0;
    }
    if (mode == "ready") { // says so once started, then waits to be signalled
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;)
            pause();
    }
    if (mode == "stubborn") { // ignores SIGTERM and SIGINT, says so, and waits
        signal(SIGTERM, SIG_IGN);
        signal(SIGINT, SIG_IGN);
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;)
            pause();
    }
    if (mode == "cat") { // copies standard input to standard output
        char buf[4096];
        ssize_t n;
        while ((n = read(0, buf, sizeof buf)) > 0)
            if (write(1, buf, static_cast<size_t>(n)) != n)
                return 1;
        return 0;
    }
    if (mode == "lines" && argc >= 4) { // N numbered lines, one every M milliseconds
        int n = std::atoi(argv[2]), ms = std::atoi(argv[3]);
        for (int i = 0; i < n; i++) {
            std::printf("line %d\n", i);
            std::fflush(stdout);
            usleep(static_cast<useconds_t>(ms) * 1000);
        }
        return 0;
    }
    return 64;
}
