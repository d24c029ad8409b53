// The races ThreadSanitizer cannot judge, each with its reason: one list for the application's
// own TSan builds and for every test process.
#pragma once

// - Qt's libraries are not built with ThreadSanitizer, so it cannot see the locking inside Qt's
//   event queue: an event allocated by the posting thread and deleted by the receiving thread
//   reads as a race. So does a flow table snapshot made on the refresh worker and handed to the
//   GUI thread through that queue (immutable from then on).
// - glibc's time-zone set-up (tzset_internal, reached from localtime_r through Qt's local time)
//   frees and replaces its cached TZ text under a lock of glibc's own, which ThreadSanitizer
//   does not see: two threads converting local times (the settings store's writers, each of
//   its QSettings files) look like a race on that text.
inline constexpr const char kTsanSuppressions[] = "race:libQt6Core.so\n"
                                                  "race:QCoreApplicationPrivate::sendPostedEvents\n"
                                                  "race:QMetaMethod::invoke\n"
                                                  "race:FlowMonitorEngine::makeSnapshot\n"
                                                  "race:tzset_internal\n";
