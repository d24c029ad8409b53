// Runs one helper request as whatever user starts it (the tests start it as another uid):
//   helper_probe SOCKET PROGRAM                 prints the reply of "EXECUTE PROGRAM echo probe"
//   helper_probe SOCKET terminate PID SIG START prints "sent" or the helper's refusal
// and exits 0 when the helper answered.
#include "HelperClient.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 64;
    helperclient::HelperClient client;
    if (!client.start(argv[1]))
        return 2;
    if (std::strcmp(argv[2], "terminate") == 0) {
        if (argc < 6)
            return 64;
        const std::string why = client.terminateProcess(
            std::atoi(argv[3]), std::atoi(argv[4]), std::strtoull(argv[5], nullptr, 10));
        std::printf("%s\n", why.empty() ? "sent" : why.c_str());
        return why == "no reply from the privileged helper" ? 1 : 0;
    }
    std::string reply = client.send(std::string("EXECUTE ") + argv[2] + " echo probe");
    std::printf("%s\n", reply.c_str());
    return reply.empty() ? 1 : 0;
}
