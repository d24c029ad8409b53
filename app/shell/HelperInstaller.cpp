// Installation of the privileged helper.
#include "HelperInstaller.h"

#include "Execute.h"
#include "HelperWire.h"
#include "Logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace
{

void setWhy(QString *why, const QString &text)
{
    log(QStringLiteral("helper installation: ") + text);
    if (why != nullptr)
        *why = text;
}

// The installed helper is current: same version, its units in place, this user admitted.
bool installedIsCurrent()
{
    const QString installed = QString::fromLatin1(helperwire::kInstalledHelperPath);
    if (!QFileInfo(installed).isExecutable())
        return false;
    int status = -1;
    const QString version = Execute(installed, {QStringLiteral("--version")}, &status).trimmed();
    if (status != 0 || version != QLatin1String(helperwire::kHelperVersion))
        return false;
    const QString unit = QString::fromLatin1(helperwire::kSystemdUnitDir) + QLatin1Char('/') +
                         QLatin1String(helperwire::kHelperId) + QStringLiteral(".socket");
    if (!QFileInfo::exists(unit))
        return false;
    if (geteuid() == 0)
        return true;
    QFile conf(QString::fromLatin1(helperwire::kDefaultConfigPath));
    if (!conf.open(QIODevice::ReadOnly))
        return false;
    const QString wanted = QStringLiteral("allow-uid %1").arg(geteuid());
    for (const QByteArray &line : conf.readAll().split('\n'))
        if (QString::fromUtf8(line).trimmed() == wanted)
            return true;
    return false;
}

} // namespace

QString HelperInstaller::bundledHelper()
{
    // A program is a regular, executable file: a directory of the helper's name (a build
    // tree's pathlark2helper folder beside the application) is searchable, not runnable.
    const auto isProgram = [](const QString &path) {
        const QFileInfo info(path);
        return info.isFile() && info.isExecutable();
    };
    const QString env = qEnvironmentVariable("PATHLARK_HELPER_BIN");
    if (!env.isEmpty())
        return isProgram(env) ? env : QString();
    const QString appDir = QCoreApplication::instance() != nullptr
                               ? QCoreApplication::applicationDirPath()
                               : QString();
    QStringList candidates;
    if (!appDir.isEmpty())
        candidates << appDir + QStringLiteral("/pathlark2helper")
                   << appDir + QStringLiteral("/../pathlark2helper/pathlark2helper")
                   << appDir + QStringLiteral("/../../pathlark2helper/pathlark2helper")
                   << appDir + QStringLiteral("/../libexec/pathlark/pathlark2helper");
    for (const QString &c : candidates)
        if (isProgram(c))
            return QDir::cleanPath(QFileInfo(c).absoluteFilePath());
    return {};
}

bool HelperInstaller::answers(const QString &socketPath)
{
    return helperwire::socketAnswers(QFile::encodeName(socketPath).toStdString());
}

bool HelperInstaller::bless(const QString &socketPath, QString *why)
{
    const QString helper = bundledHelper();
    if (helperwire::systemdRuns() && socketPath == QLatin1String(helperwire::kDefaultSocketPath)) {
        if (installedIsCurrent())
            return true;
        if (helper.isEmpty()) {
            setWhy(why, QStringLiteral("the helper program was not found"));
            return false;
        }
        // The administrator's consent: pkexec runs the helper's own install routine as root.
        const QString pkexec = QStringLiteral("/usr/bin/pkexec");
        if (!QFileInfo(pkexec).isExecutable()) {
            setWhy(why, QStringLiteral("pkexec is not installed"));
            return false;
        }
        int status = -1;
        const QString out = Execute(
            pkexec, {helper, QStringLiteral("--install"), QString::number(geteuid())}, &status);
        if (status != 0) {
            setWhy(why, QStringLiteral("pkexec failed (%1): %2").arg(status).arg(out.trimmed()));
            return false;
        }
        return true;
    }
    // No service manager (or a socket of its own): only root may start the helper.
    if (answers(socketPath))
        return true;
    if (geteuid() != 0) {
        setWhy(why, QStringLiteral("no helper runs and this user cannot start one"));
        return false;
    }
    if (helper.isEmpty()) {
        setWhy(why, QStringLiteral("the helper program was not found"));
        return false;
    }
    int status = -1;
    // The helper returns once its socket listens, leaving a daemon behind.
    const QString out = Execute(helper, {QStringLiteral("--socket"), socketPath}, &status);
    if (status != 0 || !answers(socketPath)) {
        setWhy(why,
               QStringLiteral("the helper did not start (%1): %2").arg(status).arg(out.trimmed()));
        return false;
    }
    return true;
}
