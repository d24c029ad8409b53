// Fuzz target: pathlark2helper's request decoder on arbitrary datagrams, and the command-line
// splitter and tcpdump argument rule on whatever text a decoded request carries.
#include "AllowList.h"
#include "Request.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    helper::Request req;
    std::string error;
    if (!helper::decodeRequest(data, size, req, error))
        return 0;
    std::vector<std::string> words, out;
    std::string why;
    if (req.kind == helper::RequestKind::Command && helper::splitCommandLine(req.line, words))
        helper::filterTcpdumpArgs(words, "nobody", out, why);
    if (req.kind == helper::RequestKind::Process)
        helper::filterTcpdumpArgs(req.args, "nobody", out, why);
    return 0;
}
