// Test support for the application's widgets: offscreen Qt, temporary XDG directories (shared
// with re-executed death-test children through PATHLARK_TEST_XDG) and one QApplication.
#pragma once

#include "../tools/XdgTestDirs.h"
#include "Defaults.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace apptest
{

inline QString xdgRoot()
{
    return QString::fromLocal8Bit(std::getenv("PATHLARK_TEST_XDG"));
}

// Call first thing in main(): before any Qt object reads the environment.
inline void setupEnvironment()
{
    static bool owner = false;
    if (std::getenv("PATHLARK_TEST_XDG") == nullptr) {
        char tmpl[] = "/tmp/plapptestXXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            std::abort();
        setenv("PATHLARK_TEST_XDG", tmpl, 1);
        owner = true;
        std::atexit([] {
            if (owner)
                QDir(xdgRoot()).removeRecursively();
        });
    }
    const QByteArray root = qgetenv("PATHLARK_TEST_XDG");
    testenv::useXdgRoot(root);
    unsetenv("DISPLAY");
    unsetenv("XDG_CURRENT_DESKTOP");
}

// Points the public-address service at a closed loopback port, so that no test asks an
// outside service.
inline void keepPublicAddressLocal()
{
    Defaults::shared().saveString(QStringLiteral("PREFS_Ext_IP_url"),
                                  QStringLiteral("http://127.0.0.1:9/"));
}

// Spins the event loop until `done` holds or `ms` pass; returns `done()`.
inline bool waitFor(const std::function<bool()> &done, int ms = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QTest::qWait(10);
    return done();
}

} // namespace apptest

// A main() for widget tests: the environment, then one QApplication for every test.
#define PATHLARK_APP_TEST_MAIN()                                                                   \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        apptest::setupEnvironment();                                                               \
        ::testing::InitGoogleTest(&argc, argv);                                                    \
        ::testing::GTEST_FLAG(death_test_style) = "threadsafe";                                    \
        QApplication app(argc, argv);                                                              \
        QApplication::setApplicationName(QStringLiteral("Pathlark"));                              \
        QApplication::setApplicationVersion(QStringLiteral(PATHLARK_VERSION));                     \
        return RUN_ALL_TESTS();                                                                    \
    }
