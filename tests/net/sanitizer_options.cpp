// Sanitizer options for every test process, compiled in: a test's environment cannot carry more
// than one variable through discovered tests, and children a test starts inherit these anyway.
extern "C" {

// Undefined behaviour already stops the process (-fno-sanitize-recover); say where it happened.
const char *__ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

// Races ThreadSanitizer cannot judge, each with its reason; they hold with TSAN_OPTIONS too.
// - glibc's time-zone set-up (tzset_internal, reached from localtime_r through Qt's local time)
//   frees and replaces its cached TZ text under a lock of glibc's own, which ThreadSanitizer
//   does not see: two threads converting local times (the settings store's writers, each of
//   its QSettings files) look like a race on that text.
const char *__tsan_default_suppressions()
{
    return "race:tzset_internal\n";
}
}
