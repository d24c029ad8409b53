// The XDG autostart entry.
#include "LaunchAtLogin.h"

#include "Files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

LaunchAtLogin::LaunchAtLogin()
{
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    m_path = config + QStringLiteral("/autostart/pathlark.desktop");
}

QString LaunchAtLogin::executable() const
{
    return QCoreApplication::instance() != nullptr ? QCoreApplication::applicationFilePath()
                                                   : QString();
}

bool LaunchAtLogin::agentIsValid() const
{
    QFile f(m_path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    bool app = false;
    bool exec = false;
    const QString wanted = executable();
    for (const QByteArray &raw : f.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line == QLatin1String("Type=Application"))
            app = true;
        else if (line.startsWith(QLatin1String("Exec="))) {
            // The Exec value may quote the path (the desktop entry rules for blanks).
            QString cmd = line.mid(5).trimmed();
            if (cmd.startsWith(QLatin1Char('"'))) {
                const qsizetype end = cmd.indexOf(QLatin1Char('"'), 1);
                cmd = end > 0 ? cmd.mid(1, end - 1) : QString();
            } else {
                cmd = cmd.section(QLatin1Char(' '), 0, 0);
            }
            exec = !wanted.isEmpty() && cmd == wanted && QFileInfo(cmd).isExecutable();
        }
    }
    return app && exec;
}

bool LaunchAtLogin::writePlist() const
{
    const QString exe = executable();
    if (exe.isEmpty())
        return false;
    QString quoted = exe;
    if (exe.contains(QLatin1Char(' ')) || exe.contains(QLatin1Char('"'))) {
        quoted.replace(QLatin1String("\\"), QLatin1String("\\\\"));
        quoted.replace(QLatin1String("\""), QLatin1String("\\\""));
        quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
    }
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=Pathlark\n"
                                        "Comment=Network diagnostics\n"
                                        "Exec=%1\n"
                                        "Icon=pathlark\n"
                                        "Terminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(quoted);
    if (!QDir().mkpath(QFileInfo(m_path).absolutePath()))
        return false;
    return !SaveAsTextFile(m_path, text);
}

void LaunchAtLogin::unlinkAgent() const
{
    QFile::remove(m_path);
}
