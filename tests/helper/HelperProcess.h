// Test fixture: the real pathlark2helper started as root on a temporary socket inside a
// namespace, with a configuration that allow-lists the test program.
#pragma once

#include "testnet.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace helpertest
{

inline std::string helperPath()
{
    return PATHLARK_HELPER_BIN;
}
inline std::string testProgPath()
{
    return PATHLARK_HELPER_TESTPROG;
}

class HelperProcess
{
public:
    // Starts the helper in namespace ns (empty: this namespace). config is appended to the
    // configuration file, which already allow-lists the test program with any arguments.
    // extraArgs go to the helper's command line; launcher, when given, is a command that runs
    // the helper's command line (appended to it) in a changed setting.
    explicit HelperProcess(const std::string &ns, const std::string &config = "",
                           const std::vector<std::string> &extraArgs = {},
                           const std::vector<std::string> &launcher = {})
    {
        char tmpl[] = "/tmp/plhelperXXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            throw std::runtime_error("mkdtemp");
        m_dir = tmpl;
        chmod(m_dir.c_str(), 0755); // others may reach the socket; the helper checks them
        m_socket = m_dir + "/helper.sock";
        m_config = m_dir + "/helper.conf";
        m_log = m_dir + "/helper.log";
        {
            std::ofstream c(m_config);
            c << "# test configuration\nprogram " << testProgPath() << " *\n" << config;
        }
        chmod(m_config.c_str(), 0644);
        m_args.clear();
        if (!ns.empty())
            m_args = {"/usr/sbin/ip", "netns", "exec", ns};
        m_args.insert(m_args.end(), launcher.begin(), launcher.end());
        m_args.insert(m_args.end(),
                      {helperPath(), "--foreground", "--socket", m_socket, "--config", m_config});
        m_args.insert(m_args.end(), extraArgs.begin(), extraArgs.end());
        try {
            launch();
        } catch (...) {
            // A helper that never came up is not left behind by a failing test.
            killNow();
            testnet::run("rm -rf " + m_dir);
            throw;
        }
    }

    // Stops the helper at once and starts it again on the same socket and configuration, as
    // after a crash and a new start by the service manager.
    void restart()
    {
        killNow();
        unlink(m_socket.c_str());
        launch();
    }

    ~HelperProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        testnet::run("rm -rf " + m_dir);
    }

    HelperProcess(const HelperProcess &) = delete;
    HelperProcess &operator=(const HelperProcess &) = delete;

    const std::string &socket() const { return m_socket; }
    const std::string &config() const { return m_config; }
    const std::string &dir() const { return m_dir; }
    pid_t pid() const { return m_pid; }

    std::string log() const
    {
        std::ifstream in(m_log);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Waits up to timeout for the helper to end; its raw wait status, or -1 if it still runs.
    int waitExit(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_pid > 0) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return status;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    void killNow()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    void launch()
    {
        std::vector<char *> argv;
        for (std::string &a : m_args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            FILE *log = std::fopen(m_log.c_str(), "a");
            if (log != nullptr) {
                dup2(fileno(log), 1);
                dup2(fileno(log), 2);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        struct stat st {
        };
        while (stat(m_socket.c_str(), &st) != 0) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                throw std::runtime_error("helper ended at start: " + log());
            }
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("helper did not start: " + log());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::vector<std::string> m_args;
    std::string m_dir, m_socket, m_config, m_log;
    pid_t m_pid = -1;
};

} // namespace helpertest
