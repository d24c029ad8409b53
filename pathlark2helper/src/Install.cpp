// Installation and removal of pathlark2helper: fixed routines, no command lines.
#include "Install.h"

#include "Children.h"
#include "HelperLog.h"
#include "HelperWire.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace helper
{

namespace
{

const std::string kSocketUnit = std::string(helperwire::kHelperId) + ".socket";
const std::string kServiceUnit = std::string(helperwire::kHelperId) + ".service";

std::string unitPath(const std::string &unit)
{
    return std::string(helperwire::kSystemdUnitDir) + "/" + unit;
}

// Writes a file through a temporary name and a rename, so that a reader never sees half of it.
bool writeFileAtomic(const std::string &path, const std::string &text, mode_t mode)
{
    const std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        logf("cannot write %s: %s", tmp.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = fchmod(fd, mode) == 0 && ok;
    ok = fsync(fd) == 0 && ok;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        logf("cannot write %s: %s", path.c_str(), std::strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool copySelf(const std::string &dest)
{
    int in = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    std::string data;
    char buf[65536];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0)
        data.append(buf, static_cast<std::size_t>(n));
    close(in);
    return n == 0 && writeFileAtomic(dest, data, 0755);
}

int runQuiet(const std::vector<std::string> &argv)
{
    pid_t pid = -1;
    if (spawnProgram(argv[0], argv, -1, -1, -1, pid) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int systemctl(std::vector<std::string> args)
{
    args.insert(args.begin(), "/usr/bin/systemctl");
    return runQuiet(args);
}

std::string dirOf(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

} // namespace

std::string socketUnitText(const std::string &socketPath)
{
    return "[Unit]\n"
           "Description=Pathlark privileged helper socket\n\n"
           "[Socket]\n"
           "ListenSequentialPacket=" +
           socketPath +
           "\n"
           "SocketMode=0666\n"
           "DirectoryMode=0755\n\n"
           "[Install]\n"
           "WantedBy=sockets.target\n";
}

std::string serviceUnitText(const std::string &helperPath)
{
    return "[Unit]\n"
           "Description=Pathlark privileged helper\n"
           "Requires=" +
           kSocketUnit +
           "\n\n"
           "[Service]\n"
           "ExecStart=" +
           helperPath + " --foreground\n";
}

int runInstall(uid_t uid, const std::string &configPath)
{
    if (geteuid() != 0) {
        logf("install: must run as root");
        return 1;
    }
    const std::string helperPath = helperwire::kInstalledHelperPath;
    mkdir(dirOf(helperPath).c_str(), 0755);
    mkdir(dirOf(configPath).c_str(), 0755);
    if (!copySelf(helperPath))
        return 1;
    std::string conf =
        "# pathlark2helper: users besides root who may connect, and programs added to\n"
        "# the built-in allow-list (program /ABS/PATH [* | ARG...]).\n";
    if (uid != 0)
        conf += "allow-uid " + std::to_string(uid) + "\n";
    if (!writeFileAtomic(configPath, conf, 0644))
        return 1;
    if (!systemdRuns()) {
        logf("install: systemd does not run here; the application starts the helper itself");
        return 0;
    }
    if (!writeFileAtomic(unitPath(kSocketUnit), socketUnitText(helperwire::kDefaultSocketPath),
                         0644) ||
        !writeFileAtomic(unitPath(kServiceUnit), serviceUnitText(helperPath), 0644))
        return 1;
    // An out-of-date helper may still be running: stop it before the new one is started.
    systemctl({"stop", kServiceUnit});
    if (systemctl({"daemon-reload"}) != 0 || systemctl({"enable", "--now", kSocketUnit}) != 0) {
        logf("install: systemctl failed");
        return 1;
    }
    logf("installed %s for uid %u", helperPath.c_str(), static_cast<unsigned>(uid));
    return 0;
}

void runUninstall(const std::string &configPath)
{
    const bool units = systemdRuns() && access(unitPath(kSocketUnit).c_str(), F_OK) == 0;
    if (units) {
        // Stopping the units ends this very process (the service needs its socket), so the
        // files go first and the stop is only queued, last of all.
        systemctl({"disable", kSocketUnit});
        unlink(unitPath(kSocketUnit).c_str());
        unlink(unitPath(kServiceUnit).c_str());
        systemctl({"daemon-reload"});
    }
    unlink(configPath.c_str());
    if (configPath == helperwire::kDefaultConfigPath)
        rmdir(dirOf(configPath).c_str());
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0 &&
        std::string(self, static_cast<std::size_t>(n)) == helperwire::kInstalledHelperPath) {
        unlink(helperwire::kInstalledHelperPath);
        rmdir(dirOf(helperwire::kInstalledHelperPath).c_str());
    }
    logf("uninstalled");
    if (units)
        systemctl({"--no-block", "stop", kSocketUnit, kServiceUnit});
}

} // namespace helper
