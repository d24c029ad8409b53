// The GeoLite2 City reader on arbitrary database files: a lookup either gives no answer or nine
// fields that start with the address looked up, within libFuzzer's time and memory limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

#include "mmdb.h"

// libmaxminddb before 1.8 leaks the list MMDB_get_entry_data_list makes of the metadata's
// languages or descriptions when that list then fails to decode and MMDB_open refuses the file
// (a few kB, once per file opened; Debian 12 ships 1.7.1). Only that is the library's own: what
// an open database holds is allocated elsewhere in MMDB_open, so a reader that never closes one
// is still reported. The library is built without frame pointers, and only the full unwinder
// sees its functions in an allocation's stack.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:MMDB_get_entry_data_list\n";
}

extern "C" const char *__lsan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // libmaxminddb opens a database by its path: one file in memory, rewritten for each input.
    static const int fd = memfd_create("mmdb_fuzz", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size))
        abort();
    if (mmdb_open(path.c_str()) != 0)
        return 0;
    // The records of the corpus: the writer's test database and the crafted one.
    for (const char *text : {"10.1.2.3", "fd99:1::5", "10.0.0.1", "130.0.0.1", "200.0.0.1"}) {
        nadr address{};
        if (!string_to_address(text, &address))
            abort();
        char answer[MMDB_ANSWER_SIZE];
        if (mmdb_lookup(answer, sizeof answer, address) != 0)
            continue;
        const std::string_view fields(answer);
        if (fields.substr(0, fields.find('|')) != text ||
            std::count(fields.begin(), fields.end(), '|') != 8)
            abort();
    }
    mmdb_close();
    return 0;
}
