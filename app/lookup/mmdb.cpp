// The GeoLite2 City reader over libmaxminddb: one shared instance for the process, its answer
// text and the C interface the geolocation service calls.
#include "mmdb.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// The eight database paths after the address, in answer order; components split at blanks.
constexpr const char *k_paths[] = {
    "country iso_code", "country names en",  "subdivisions 0 names en", "city names en",
    "postal code",      "location latitude", "location longitude",      "location accuracy_radius",
};

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Cuts UTF-8 text to at most max bytes without splitting a character.
void cut_utf8(std::string &text, size_t max)
{
    if (text.size() <= max)
        return;
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    text.resize(n);
}

// A value as text; containers and 128-bit integers have none.
std::string value_text(const MMDB_entry_data_s &d)
{
    char buf[512];
    switch (d.type) {
    case MMDB_DATA_TYPE_UTF8_STRING: {
        std::string s(d.utf8_string, d.data_size);
        cut_utf8(s, MMDB_VALUE_MAX);
        return s;
    }
    case MMDB_DATA_TYPE_BYTES:
        return std::string(reinterpret_cast<const char *>(d.bytes),
                           std::min<size_t>(d.data_size, MMDB_VALUE_MAX));
    case MMDB_DATA_TYPE_DOUBLE:
        snprintf(buf, sizeof buf, "%.6f", d.double_value);
        return buf;
    case MMDB_DATA_TYPE_FLOAT:
        snprintf(buf, sizeof buf, "%.6f", static_cast<double>(d.float_value));
        return buf;
    case MMDB_DATA_TYPE_UINT16:
        snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(d.uint16));
        return buf;
    case MMDB_DATA_TYPE_UINT32:
        snprintf(buf, sizeof buf, "%" PRIu32, d.uint32);
        return buf;
    case MMDB_DATA_TYPE_INT32:
        snprintf(buf, sizeof buf, "%" PRId32, d.int32);
        return buf;
    case MMDB_DATA_TYPE_UINT64:
        snprintf(buf, sizeof buf, "%" PRIu64, d.uint64);
        return buf;
    case MMDB_DATA_TYPE_BOOLEAN:
        return d.boolean ? "true" : "false";
    default:
        return {};
    }
}

// Splits a path at blanks into the NULL-terminated component list MMDB_aget_value takes.
struct PathComponents {
    explicit PathComponents(const char *path)
    {
        const char *p = path;
        while (*p) {
            while (*p == ' ')
                ++p;
            const char *start = p;
            while (*p && *p != ' ')
                ++p;
            if (p > start)
                parts.emplace_back(start, p);
        }
        for (auto &s : parts)
            pointers.push_back(s.c_str());
        pointers.push_back(nullptr);
    }
    std::vector<std::string> parts;
    std::vector<const char *> pointers;
};

// The marker before the metadata at the end of the file, and how far back from the end
// libmaxminddb looks for it (the last one found is the one it reads).
constexpr std::string_view k_metadata_marker("\xAB\xCD\xEFMaxMind.com", 14);
constexpr size_t k_metadata_window = 128 * 1024;
constexpr uint64_t k_separator = 16; // zero bytes between the search tree and the data

// libmaxminddb 1.7 checks the search tree's size against the file in 32-bit arithmetic: a node
// count near 2^32 wraps to a few bytes, the file opens, and a walk of the tree reads far past the
// mapping: in each lookup, and for an IPv6 database in MMDB_open itself, which walks it to where
// IPv4 addresses start. So what the metadata claims of the tree is checked before the library
// opens the file: the tree, its separator and the data come first, then the marker and the
// metadata. Empty text when the claims fit; metadata the library refuses itself (no marker, a
// field missing or of the wrong type) is left to it.
std::string unsafe_tree(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return format("The MaxMind DB file can't be read: %s", strerror(errno));
    const auto size = uint64_t(std::max<off_t>(st.st_size, 0));
    std::string tail(std::min<uint64_t>(size, k_metadata_window), '\0');
    for (size_t done = 0; done < tail.size();) {
        const ssize_t n =
            pread(fd, tail.data() + done, tail.size() - done, off_t(size - tail.size() + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return format("The MaxMind DB file can't be read: %s",
                          n < 0 ? strerror(errno) : "it is shorter than it was");
        done += size_t(n);
    }
    const size_t marker = tail.rfind(k_metadata_marker);
    if (marker == std::string::npos || marker + k_metadata_marker.size() >= tail.size())
        return {};

    // The library reads its metadata as a data section of its own; so does this.
    MMDB_s metadata{};
    metadata.data_section =
        reinterpret_cast<const uint8_t *>(tail.data()) + marker + k_metadata_marker.size();
    metadata.data_section_size = uint32_t(tail.size() - marker - k_metadata_marker.size());
    MMDB_entry_s start{&metadata, 0};
    const auto value = [&start](const char *key, uint32_t type, uint64_t *out) {
        const char *path[] = {key, nullptr};
        MMDB_entry_data_s d{};
        if (MMDB_aget_value(&start, &d, path) != MMDB_SUCCESS || !d.has_data || d.type != type)
            return false;
        *out = type == MMDB_DATA_TYPE_UINT32 ? d.uint32 : d.uint16;
        return true;
    };
    uint64_t nodes = 0, record_size = 0, ip_version = 0;
    if (!value("node_count", MMDB_DATA_TYPE_UINT32, &nodes) ||
        !value("record_size", MMDB_DATA_TYPE_UINT16, &record_size) ||
        !value("ip_version", MMDB_DATA_TYPE_UINT16, &ip_version))
        return {};

    if (record_size != 24 && record_size != 28 && record_size != 32)
        return format("The MaxMind DB file's record size is %" PRIu64
                      " bits (24, 28 or 32 are known)",
                      record_size);
    if (ip_version != 4 && ip_version != 6)
        return format("The MaxMind DB file's IP version is %" PRIu64 " (4 or 6 are known)",
                      ip_version);
    // Two records a node; no more than 35 bits for any node count.
    const uint64_t tree = nodes * record_size / 4;
    const uint64_t metadata_at = size - tail.size() + marker;
    if (tree + k_separator > metadata_at)
        return format("The MaxMind DB file's search tree of %" PRIu64 " nodes (%" PRIu64
                      " bytes and a %" PRIu64 "-byte separator) does not end before its "
                      "metadata at byte %" PRIu64 " of %" PRIu64,
                      nodes, tree, k_separator, metadata_at, size);
    return {};
}

} // namespace

bool mmdb_open_checked(const char *path, MMDB_s *db, std::string *reason)
{
    *db = MMDB_s{};
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *reason = MMDB_strerror(MMDB_FILE_OPEN_ERROR);
        return false;
    }
    *reason = unsafe_tree(fd);
    if (reason->empty()) {
        // The file checked, whatever the path names by now.
        const std::string same = "/proc/self/fd/" + std::to_string(fd);
        const int status = MMDB_open(same.c_str(), MMDB_MODE_MMAP, db);
        if (status != MMDB_SUCCESS) {
            *db = MMDB_s{};
            *reason = MMDB_strerror(status);
        }
    }
    ::close(fd);
    return reason->empty();
}

WriterFirstLock::WriterFirstLock()
{
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&m_lock, &attr);
    pthread_rwlockattr_destroy(&attr);
}

WriterFirstLock::~WriterFirstLock()
{
    pthread_rwlock_destroy(&m_lock);
}

void WriterFirstLock::lock()
{
    pthread_rwlock_wrlock(&m_lock);
}

void WriterFirstLock::unlock()
{
    pthread_rwlock_unlock(&m_lock);
}

void WriterFirstLock::lock_shared()
{
    pthread_rwlock_rdlock(&m_lock);
}

void WriterFirstLock::unlock_shared()
{
    pthread_rwlock_unlock(&m_lock);
}

mmdb &mmdb::shared()
{
    static mmdb reader;
    return reader;
}

mmdb::~mmdb()
{
    std::unique_lock lock(m_lock);
    close_locked();
}

void mmdb::set_error(std::string text)
{
    std::lock_guard lock(m_errorLock);
    m_lasterror = std::move(text);
}

std::string mmdb::lasterror() const
{
    std::lock_guard lock(m_errorLock);
    return m_lasterror;
}

bool mmdb::is_open() const
{
    std::shared_lock lock(m_lock);
    return m_open;
}

void mmdb::close_locked()
{
    if (m_open) {
        MMDB_close(&m_db);
        m_open = false;
    }
    m_db = MMDB_s{};
}

int mmdb::open(const std::string &path)
{
    std::unique_lock lock(m_lock);
    close_locked();
    std::string reason;
    if (!mmdb_open_checked(path.c_str(), &m_db, &reason)) {
        set_error(format("Can't open %s - %s\n", path.c_str(), reason.c_str()));
        return -1;
    }
    m_open = true;
    return 0;
}

void mmdb::close()
{
    std::unique_lock lock(m_lock);
    close_locked();
}

std::string mmdb::search(MMDB_lookup_result_s &result, const char *path, int &status)
{
    if (!result.found_entry) {
        set_error("Could not find an entry for this IP address");
        status = 6;
        return {};
    }
    PathComponents components(path);
    MMDB_entry_data_s data{};
    int rc = MMDB_aget_value(&result.entry, &data, components.pointers.data());
    // libmaxminddb reports a key that the record lacks as a path that does not match the data:
    // for a reader of the answer that is a field without data, not a failure of the library.
    if (rc != MMDB_SUCCESS && rc != MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) {
        set_error(format("Got an error looking up the entry data - %s", MMDB_strerror(rc)));
        status = 5;
        return {};
    }
    if (rc != MMDB_SUCCESS || !data.has_data) {
        set_error(format("No data was found at the lookup path you provided: %s", path));
        status = 0;
        return {};
    }
    // Only the value at the path itself: expanding a container would follow every pointer in
    // it, and a file of a few kB can nest pointers to arrays into billions of entries. A map or
    // an array where the answer wants a number or a text has no value to show.
    return value_text(data);
}

std::string mmdb::lookup(nadr address)
{
    std::shared_lock lock(m_lock);
    if (!m_open)
        return {};
    char addr[256];
    if (!address_to_string(addr, sizeof addr, address) || addr[0] == 0) {
        set_error("Invalid IP address");
        return {};
    }
    int gai_error = 0, mmdb_error = MMDB_SUCCESS;
    MMDB_lookup_result_s result = MMDB_lookup_string(&m_db, addr, &gai_error, &mmdb_error);
    if (gai_error != 0) {
        set_error(format("\n  Error from call to getaddrinfo for %s - %s\n\n", addr,
                         gai_strerror(gai_error)));
        return {};
    }
    if (mmdb_error != MMDB_SUCCESS) {
        set_error(format("\n  Got an error from the maxminddb library: %s\n\n",
                         MMDB_strerror(mmdb_error)));
        return {};
    }
    std::string answer = addr;
    for (const char *path : k_paths) {
        int status = 0;
        std::string value = search(result, path, status);
        // A field the library could not read leaves the answer incomplete, and an empty field
        // would read as a record without that value: no answer, with the library's reason.
        if (status == 5)
            return {};
        // A separator or a terminator inside a value would shift or drop fields: such a record
        // gives no answer rather than a wrong one.
        if (value.find_first_of(std::string_view("|\0", 2)) != std::string::npos) {
            set_error(format("The value at %s for %s holds a field separator", path, addr));
            return {};
        }
        answer += '|';
        answer += value;
    }
    return answer;
}

extern "C" {

int mmdb_open(const char *path)
{
    if (!path) {
        mmdb::shared().close();
        mmdb::shared().set_error("Can't open (null) - no database path\n");
        return -1;
    }
    return mmdb::shared().open(path);
}

void mmdb_close(void)
{
    mmdb::shared().close();
}

int mmdb_lookup(char *buffer, size_t size, nadr address)
{
    if (!buffer || size == 0)
        return -1;
    mmdb &reader = mmdb::shared();
    std::string answer = reader.lookup(address);
    if (answer.empty())
        return -1;
    // A cut answer would lose fields: refuse instead.
    if (answer.size() >= size) {
        reader.set_error(format("The answer for %s needs %zu bytes, the buffer has %zu",
                                answer.substr(0, answer.find('|')).c_str(), answer.size() + 1,
                                size));
        return -1;
    }
    memcpy(buffer, answer.data(), answer.size());
    buffer[answer.size()] = 0;
    return 0;
}

void mmdb_lasterror(char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    std::string text = mmdb::shared().lasterror();
    size_t n = std::min(text.size(), size - 1);
    memcpy(buffer, text.data(), n);
    buffer[n] = 0;
}
}
