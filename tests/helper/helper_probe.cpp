// Runs one helper request as whatever user starts it (the tests start it as another uid):
// prints the reply of "EXECUTE PROGRAM echo probe" and exits 0 when the helper answered.
#include "HelperClient.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 64;
    helperclient::HelperClient client;
    if (!client.start(argv[1]))
        return 2;
    std::string reply = client.send(std::string("EXECUTE ") + argv[2] + " echo probe");
    std::printf("%s\n", reply.c_str());
    return reply.empty() ? 1 : 0;
}
