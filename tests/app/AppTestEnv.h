// Test support for the application's widgets: offscreen Qt, temporary XDG directories (shared
// with re-executed death-test children through PATHLARK_TEST_XDG) and one QApplication; and the
// directories and environment of the executable started by a test.
#pragma once

#include "../tools/XdgTestDirs.h"
#include "Defaults.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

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

// The executable's own XDG directories below a temporary folder, with `settings` ("key=value"
// lines) as its stored settings: by default the public address is asked of a closed loopback
// port, so that no outside service is asked.
class ExecutableDirs
{
public:
    explicit ExecutableDirs(const QByteArray &settings = "PREFS_Ext_IP_url=http://127.0.0.1:9/\n")
    {
        for (const char *name : {"config/Pathlark", "cache", "state", "data", "runtime"})
            QDir().mkpath(m_root.filePath(name));
        QFile::setPermissions(m_root.filePath("runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile conf(m_root.filePath("config/Pathlark/Pathlark.conf"));
        if (conf.open(QIODevice::WriteOnly))
            conf.write("[General]\n" + settings);
    }
    QString filePath(const QString &name) const { return m_root.filePath(name); }
    // Offscreen, with these directories and the helper on `helperSocket`.
    QProcessEnvironment environment(const QByteArray &helperSocket) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto &[variable, name] : {std::pair{"XDG_CONFIG_HOME", "config"},
                                             {"XDG_CACHE_HOME", "cache"},
                                             {"XDG_STATE_HOME", "state"},
                                             {"XDG_DATA_HOME", "data"},
                                             {"XDG_RUNTIME_DIR", "runtime"}})
            env.insert(variable, m_root.filePath(name));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("ASAN_OPTIONS", "detect_leaks=0");
        env.insert("PATHLARK_HELPER_SOCKET", QString::fromLocal8Bit(helperSocket));
        return env;
    }
    // The application log's text.
    QString log() const
    {
        QFile f(m_root.filePath("state/pathlark/pathlark.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private:
    QTemporaryDir m_root;
};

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
