// Test support for the tool window: offscreen Qt with temporary XDG directories, one
// QApplication per test process, and an event-loop wait.
#pragma once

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
    for (const char *name : {"config", "cache", "state", "data", "runtime"}) {
        QDir().mkpath(QString::fromLocal8Bit(root + '/' + name));
    }
    QFile::setPermissions(QString::fromLocal8Bit(root + "/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").constData(), 1);
    setenv("XDG_STATE_HOME", (root + "/state").constData(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").constData(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/runtime").constData(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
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
