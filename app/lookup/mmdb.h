/* The process-wide reader of the GeoLite2 City database (libmaxminddb) and its C interface.
 * An answer is one line of nine fields joined by "|": address, country code, country name,
 * region, city, postal code, latitude, longitude, accuracy radius (km). */
#pragma once

#include <stddef.h>

#include "nadr_addr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Room for the longest answer: the address text, eight separators and eight values of at most
 * MMDB_VALUE_MAX bytes each, and the terminator. */
#define MMDB_VALUE_MAX 255
#define MMDB_ANSWER_SIZE (64 + 8 + 8 * MMDB_VALUE_MAX + 1)

/* Opens the database at path (closing an open one first); 0 or -1 with the reason in
 * mmdb_lasterror. */
int mmdb_open(const char *path);
/* Closes the open database; waits for lookups in progress. */
void mmdb_close(void);
/* Copies the answer for address into buffer, terminated; 0, or -1 when there is no answer or
 * when it does not fit in size bytes (the buffer is then untouched). */
int mmdb_lookup(char *buffer, size_t size, nadr address);
/* Copies the last failure's text into buffer (at most size - 1 bytes, terminated). */
void mmdb_lasterror(char *buffer, size_t size);

#ifdef __cplusplus
}

#include <maxminddb.h>

#include <pthread.h>

#include <mutex>
#include <shared_mutex>
#include <string>

/* Opens the database at path into db with libmaxminddb and refuses a file whose metadata would
 * let a lookup read past its end. True when open (MMDB_close it then), or false with the reason
 * in *reason and nothing left open. */
bool mmdb_open_checked(const char *path, MMDB_s *db, std::string *reason);

/* A readers-writer lock that lets a waiting writer in before new readers: glibc's default (and
 * so std::shared_mutex) prefers readers, and a steady stream of lookups would then hold a
 * reopen off for ever. Not recursive: a holder never takes it again. */
class WriterFirstLock
{
public:
    WriterFirstLock();
    ~WriterFirstLock();
    WriterFirstLock(const WriterFirstLock &) = delete;
    WriterFirstLock &operator=(const WriterFirstLock &) = delete;
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
    pthread_rwlock_t m_lock;
};

/* The reader behind the C interface. Lookups share the lock, open and close take it alone, so
 * a reopen never pulls the mapping from under a lookup. The last-error text has its own small
 * lock because shared lookups write it at the same time. */
class mmdb
{
public:
    static mmdb &shared();

    int open(const std::string &path);
    void close();
    bool is_open() const;
    /* The nine-field answer, or empty text when there is none. */
    std::string lookup(nadr address);
    std::string lasterror() const;
    void set_error(std::string text);

    ~mmdb();
    mmdb(const mmdb &) = delete;
    mmdb &operator=(const mmdb &) = delete;

private:
    mmdb() = default;
    void close_locked();
    std::string search(MMDB_lookup_result_s &result, const char *path, int &status);

    mutable WriterFirstLock m_lock; // open and close exclusive, lookups shared
    mutable std::mutex m_errorLock; // after m_lock when both are held
    std::string m_lasterror;
    MMDB_s m_db{};
    bool m_open = false;
};
#endif
