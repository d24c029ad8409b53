// The quit's bound: from the moment the quit begins to the process's end. Past the exit's own
// steps the process still waits for what it does not control (Qt's teardown waits for its host
// lookup threads, which a name server that never answers holds for their whole time-out), so a
// thread of its own ends the process at the deadline, on its own clock, never on the event loop.
// The settings' last write and the log are done before anything is cut short: at one known point
// of the exit (lastWrite) when the quit is on time, by the watchdog itself when it is not.
#pragma once

#include <chrono>

class QuitWatchdog final
{
public:
    // The application's entry point: every quit from now on ends within `bound`. Programs that
    // never call it (tests that quit and go on) are never cut short.
    static void enable(std::chrono::milliseconds bound);
    // The quit begins: the deadline is set, at the first call only, when enabled.
    static void arm();
    // Puts the settings saved so far in the file and closes the log. From then on the deadline
    // only ends the process: the watchdog touches nothing that the static objects' destruction
    // takes down. Saves made later still reach the file when the teardown is on time.
    static void lastWrite();
};
