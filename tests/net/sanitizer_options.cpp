// Sanitizer options for every test process, compiled in: a test's environment cannot carry more
// than one variable through discovered tests, and children a test starts inherit these anyway.
#include "../../platform/toolbench/TsanSuppressions.h"

extern "C" {

// Undefined behaviour already stops the process (-fno-sanitize-recover); say where it happened.
const char *__ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

// Races ThreadSanitizer cannot judge, each with its reason beside the list; they hold with
// TSAN_OPTIONS too.
const char *__tsan_default_suppressions()
{
    return kTsanSuppressions;
}
}
