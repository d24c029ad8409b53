// Test support for the tool window: offscreen Qt with temporary XDG directories, one
// QApplication per test process, and an event-loop wait.
#pragma once

#include "XdgTestDirs.h"

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ostream>

// Readable QString values in assertion messages.
inline std::ostream &operator<<(std::ostream &os, const QString &s)
{
    return os << s.toStdString();
}

namespace toolstest
{

inline void setupEnvironment()
{
    static QByteArray root;
    if (root.isEmpty()) {
        char tmpl[] = "/tmp/pltoolstestXXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            std::abort();
        }
        root = tmpl;
        std::atexit([] { QDir(QString::fromLocal8Bit(root)).removeRecursively(); });
    }
    testenv::useXdgRoot(root);
}

inline QString tempDir()
{
    return QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
}

// Spins the event loop until `done` holds or `ms` pass; returns `done()`.
inline bool waitFor(const std::function<bool()> &done, int ms = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) {
            return done();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QTest::qWait(1);
    }
    return true;
}

} // namespace toolstest

#define PATHLARK_TOOLS_TEST_MAIN(setup)                                                            \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        toolstest::setupEnvironment();                                                             \
        QApplication app(argc, argv);                                                              \
        setup;                                                                                     \
        ::testing::InitGoogleTest(&argc, argv);                                                    \
        return RUN_ALL_TESTS();                                                                    \
    }

// A main() for tests whose bodies run in a child process inside a namespace
// (testnet::runCurrentTestIn): only the child makes the environment and the QApplication.
#define PATHLARK_TOOLS_CHILD_TEST_MAIN(isChild, setup)                                             \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        if (isChild) {                                                                             \
            toolstest::setupEnvironment();                                                         \
            QApplication app(argc, argv);                                                          \
            setup;                                                                                 \
            ::testing::InitGoogleTest(&argc, argv);                                                \
            return RUN_ALL_TESTS();                                                                \
        }                                                                                          \
        ::testing::InitGoogleTest(&argc, argv);                                                    \
        return RUN_ALL_TESTS();                                                                    \
    }
