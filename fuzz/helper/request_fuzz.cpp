// Fuzz target: pathlark2helper's request decoder on arbitrary datagrams, the command-line
// splitter and tcpdump argument rule on whatever text a decoded request carries, and the log's
// escaping and cuts on the raw bytes.
#include "AllowList.h"
#include "HelperLog.h"
#include "Request.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace
{
// What a client sends reaches the log as one line of printable UTF-8 within the bound: a cut
// line is a head of the whole escaped text that ends in no half escape, and escaping it again
// changes only its backslashes, which it would not if a character had been split.
void checkLogLine(const std::string &text)
{
    const std::string whole = helper::escapeControls(text);
    std::string line = helper::logLine(text);
    const std::string cut = " [cut]";
    if (line != whole) {
        if (line.size() < cut.size() ||
            line.compare(line.size() - cut.size(), cut.size(), cut) != 0)
            __builtin_trap();
        line.resize(line.size() - cut.size());
        if (line.size() > helper::kMaxLogLine || whole.compare(0, line.size(), line) != 0)
            __builtin_trap();
    }
    std::string doubled;
    for (std::size_t i = 0; i < line.size(); i++) {
        doubled += line[i] == '\\' ? std::string("\\\\") : std::string(1, line[i]);
        if (line[i] != '\\')
            continue;
        const std::size_t len = i + 1 < line.size() && line[i + 1] == 'x' ? 3 : 1;
        if (i + len >= line.size() || std::string("\\ntx").find(line[i + 1]) == std::string::npos)
            __builtin_trap(); // half an escape
        for (std::size_t j = i + 1; j <= i + len; j++)
            doubled += line[j] == '\\' ? std::string("\\\\") : std::string(1, line[j]);
        i += len;
    }
    if (helper::escapeControls(line) != doubled)
        __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    checkLogLine(text);
    checkLogLine(helper::clientText(text));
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
