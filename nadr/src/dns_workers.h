// libnadrdyn internals of the DNS client: the threads that ask the system's resolver. A query
// of the system's configuration cannot be bounded by its caller's deadline, so it runs on a
// worker the caller can leave behind; the workers are kept for reuse, since a thread started
// and ended for every reverse lookup (a flow table asks hundreds a second) maps and unmaps its
// stack each time, and that holds the process's memory-map lock the other threads need.
#pragma once

#include <functional>

namespace nadr_dns
{

// Names a busy worker "dns.lookup.<what>" (cut to the kernel's 15 characters); an idle one is
// named "dns.idle".
void name_worker(const char *what);

// Runs task on a worker in the caller's network namespace: an idle one when there is one,
// else a new thread, so that a task never waits behind another (a query on a dead server can
// take its full time-out). False when no thread could be started (the last error says why).
bool run_on_worker(std::function<void()> task);

} // namespace nadr_dns
