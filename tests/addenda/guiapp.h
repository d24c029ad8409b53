// One widget application per addenda test executable, on the offscreen platform.
#pragma once

#include <QApplication>

#include <cstdlib>

// Fontconfig keeps a cache for the life of the process that LeakSanitizer reports as a leak.
// Not inline: LeakSanitizer looks the function up by name (one test file per executable
// includes this header).
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig\n";
}

inline QApplication &guiApp()
{
    static int argc = 1;
    static char name[] = "addenda_test";
    static char *argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication *app = new QApplication(argc, argv);
    return *app;
}
