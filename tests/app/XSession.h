// The real Pathlark executable on a private X server: Xvfb on a display of the test's own, the
// application's own XDG directories and settings, programs started and ended by the test, and
// X clients (xdotool, xwininfo) asked about its windows.
#pragma once

#include "HelperProcess.h"
#include "HelperWire.h"
#include "testnet.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace xsession
{

inline bool have(const char *program)
{
    return testnet::run(std::string("command -v ") + program + " >/dev/null") == 0;
}

// A program of its own, ended (SIGTERM, then SIGKILL) and reaped by the destructor. Its output
// goes to /dev/null unless PATHLARK_XSESSION_VERBOSE is set.
class Spawned
{
public:
    Spawned(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv = {})
    {
        m_pid = fork();
        if (m_pid == 0) {
            setpgid(0, 0);
            for (const std::string &e : extraEnv)
                putenv(strdup(e.c_str()));
            const int null = ::open("/dev/null", O_RDWR);
            dup2(null, 0);
            if (getenv("PATHLARK_XSESSION_VERBOSE") == nullptr) {
                dup2(null, 1);
                dup2(null, 2);
            }
            std::vector<char *> args;
            for (const std::string &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Spawned() { stop(); }
    Spawned(const Spawned &) = delete;
    Spawned &operator=(const Spawned &) = delete;
    pid_t pid() const { return m_pid; }
    bool running()
    {
        if (m_pid > 0 && waitpid(m_pid, &m_status, WNOHANG) == m_pid)
            m_pid = -1;
        return m_pid > 0;
    }
    // Sends SIGTERM and waits up to `ms`; the raw wait status, or -1 when it had to be killed.
    int stop(int ms = 10000)
    {
        if (m_pid <= 0)
            return m_status;
        kill(m_pid, SIGTERM);
        for (int waited = 0; waited < ms; waited += 20) {
            if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
                m_pid = -1;
                return m_status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &m_status, 0);
        m_pid = -1;
        return -1;
    }

private:
    pid_t m_pid = -1;
    int m_status = -1;
};

// The output of an X client run on `display` (its errors dropped).
inline std::string xrun(const std::string &display, const std::string &cmd)
{
    std::string out;
    testnet::run("DISPLAY=" + display + " " + cmd + " 2>/dev/null", &out);
    return out;
}

template <typename F> bool waitUntil(F done, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// Xvfb on `display` with one screen of `size` ("1280x800").
class XServer
{
public:
    XServer(std::string display, const std::string &size) : m_display(std::move(display))
    {
        const std::string socket = "/tmp/.X11-unix/X" + m_display.substr(1);
        // -noreset: by default the server starts over each time its last client leaves (the
        // readiness probe below, an application that quit, an xdotool call), and a client
        // connecting meanwhile is refused; the application then cannot start.
        m_x = std::make_unique<Spawned>(std::vector<std::string>{
            "Xvfb", m_display, "-screen", "0", size + "x24", "-nolisten", "tcp", "-noreset"});
        // The socket's file appears when it is bound, a moment before the server listens.
        m_ok = waitUntil([&] { return helperwire::socketAnswers(socket, SOCK_STREAM); }, 10000) &&
               m_x->running();
    }
    bool ok() const { return m_ok; }
    const std::string &display() const { return m_display; }
    std::string x(const std::string &cmd) const { return xrun(m_display, cmd); }

private:
    std::string m_display;
    std::unique_ptr<Spawned> m_x;
    bool m_ok = false;
};

// The application's own directories, with `settings` (lines of "key=value") as its stored
// settings; the public address is asked of a closed loopback port.
struct AppDirs {
    explicit AppDirs(const QString &settings)
    {
        char tmpl[] = "/tmp/plxappXXXXXX";
        root = mkdtemp(tmpl);
        for (const char *name : {"config/Pathlark", "cache", "state", "data", "runtime"})
            QDir().mkpath(QString::fromStdString(root + "/" + name));
        chmod((root + "/runtime").c_str(), 0700);
        QFile conf(QString::fromStdString(root + "/config/Pathlark/Pathlark.conf"));
        if (conf.open(QIODevice::WriteOnly))
            conf.write(("[General]\nPREFS_Ext_IP_url=http://127.0.0.1:9/\n" + settings).toUtf8());
    }
    ~AppDirs() { testnet::run("rm -rf " + root); }
    AppDirs(const AppDirs &) = delete;
    AppDirs &operator=(const AppDirs &) = delete;
    // A stored setting's text while the application is not running ("" when absent).
    QString setting(const QString &key) const
    {
        QFile conf(QString::fromStdString(root + "/config/Pathlark/Pathlark.conf"));
        if (!conf.open(QIODevice::ReadOnly))
            return {};
        for (const QByteArray &line : conf.readAll().split('\n'))
            if (line.startsWith(key.toUtf8() + '='))
                return QString::fromUtf8(line.mid(key.size() + 1)).trimmed();
        return {};
    }
    std::vector<std::string> environment(const std::string &display,
                                         const std::string &helperSocket) const
    {
        return {"DISPLAY=" + display,
                "QT_QPA_PLATFORM=xcb",
                "XDG_CONFIG_HOME=" + root + "/config",
                "XDG_CACHE_HOME=" + root + "/cache",
                "XDG_STATE_HOME=" + root + "/state",
                "XDG_DATA_HOME=" + root + "/data",
                "XDG_RUNTIME_DIR=" + root + "/runtime",
                "PATHLARK_HELPER_SOCKET=" + helperSocket,
                "ASAN_OPTIONS=detect_leaks=0"};
    }
    std::string root;
};

// The application in the namespace (so that nothing it sends leaves the machine), with the
// helper of that namespace.
inline std::unique_ptr<Spawned> startApp(const std::string &app, const testnet::ScopedNetns &ns,
                                         const std::string &display, const AppDirs &dirs,
                                         const helpertest::HelperProcess &helper)
{
    return std::make_unique<Spawned>(
        std::vector<std::string>{"ip", "netns", "exec", ns.name(), app},
        dirs.environment(display, helper.socket()));
}

} // namespace xsession
