// The uninstall window.
#include "UninstallWindow.h"
#include "ui_UninstallWindow.h"

#include "Constants.h"
#include "Defaults.h"
#include "Execute.h"
#include "HelperWire.h"
#include "LaunchAtLogin.h"
#include "Logger.h"
#include "Path.h"
#include "PathlarkHelper.h"
#include "PrivilegedActions.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QThread>

#include <cstdlib>

namespace
{
QString g_settingsPath; // the store to wipe at exit

// Runs when the process exits, after the shutdown sequence has saved its last settings.
void wipeSettings()
{
    if (g_settingsPath.isEmpty())
        return;
    {
        QSettings s(g_settingsPath, QSettings::IniFormat);
        s.clear();
        s.sync();
    }
    QFile::remove(g_settingsPath);
}

QString helperUnit(const char *suffix)
{
    return QString::fromLatin1(helperwire::kSystemdUnitDir) + QLatin1Char('/') + HELPERID +
           QLatin1String(suffix);
}
} // namespace

UninstallWindow::UninstallWindow(QWidget *parent)
    : QDialog(parent), ui(std::make_unique<Ui::UninstallWindow>())
{
    ui->setupUi(this);
    m_remove_helper = ui->m_remove_helper;
    m_remove_cached = ui->m_remove_cached;
    m_remove_prefs = ui->m_remove_prefs;
    m_remove_bundle = ui->m_remove_bundle;
    const bool ownFiles = !applicationFiles().isEmpty();
    m_remove_bundle->setEnabled(ownFiles);
    m_remove_bundle->setChecked(false);
    ui->m_bundle_note->setText(
        ownFiles ? QString()
                 : tr("This copy of Pathlark belongs to the system's package manager or a build "
                      "folder: remove it with the package manager."));
    ui->m_bundle_note->setVisible(!ownFiles);
    connect(ui->m_uninstall, &QPushButton::clicked, this, &UninstallWindow::uninstall);
    connect(ui->m_cancel, &QPushButton::clicked, this, &QDialog::close);
}

UninstallWindow::~UninstallWindow() = default;

QStringList UninstallWindow::applicationFiles()
{
    const QString exe = QCoreApplication::applicationFilePath();
    if (exe.isEmpty())
        return {};
    // A build tree holds its resources beside the binaries, not under <prefix>/share.
    const QDir bin = QFileInfo(exe).absoluteDir();
    const QString prefix = QDir::cleanPath(bin.absoluteFilePath(QStringLiteral("..")));
    const QString share = prefix + QStringLiteral("/share/pathlark");
    if (QFileInfo(bin.absolutePath()).fileName() != QLatin1String("bin") ||
        !QFileInfo(share).isDir())
        return {};
    // Files a package owns are the package manager's to remove.
    const QString dpkgQuery = QStringLiteral("/usr/bin/dpkg-query");
    if (QFileInfo(dpkgQuery).isExecutable()) {
        int status = -1;
        Execute(dpkgQuery, {QStringLiteral("-S"), exe}, &status);
        if (status == 0)
            return {};
    }
    QStringList files = {exe, share, prefix + QStringLiteral("/libexec/pathlark"),
                         prefix + QStringLiteral("/share/applications/pathlark.desktop"),
                         prefix +
                             QStringLiteral("/share/icons/hicolor/scalable/apps/pathlark.svg")};
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const QString &f) { return !QFileInfo::exists(f); }),
                files.end());
    return files;
}

QString UninstallWindow::fileList() const
{
    QString list = QStringLiteral("\n");
    if (m_remove_helper->isChecked()) {
        list += QStringLiteral("\n") + QString::fromLatin1(helperwire::kInstalledHelperPath);
        list += QStringLiteral("\n") + helperUnit(".socket");
        list += QStringLiteral("\n") + helperUnit(".service");
    }
    if (m_remove_prefs->isChecked())
        list += QStringLiteral("\n") + Defaults::shared().path();
    if (m_remove_bundle->isChecked() && m_remove_bundle->isEnabled())
        for (const QString &f : applicationFiles())
            list += QStringLiteral("\n") + f;
    if (m_remove_cached->isChecked())
        if (const auto cache = Path::cache())
            list += QStringLiteral("\n") + *cache;
    return list;
}

QList<QUrl> UninstallWindow::trashList() const
{
    QList<QUrl> urls;
    if (m_remove_bundle->isChecked() && m_remove_bundle->isEnabled())
        for (const QString &f : applicationFiles())
            urls << QUrl::fromLocalFile(f);
    if (m_remove_cached->isChecked())
        if (const auto cache = Path::cache())
            urls << QUrl::fromLocalFile(*cache);
    return urls;
}

void UninstallWindow::uninstall()
{
    if (!m_sheet.isNull())
        m_sheet->close();
    m_sheet = new QMessageBox(QMessageBox::Warning, tr("About to remove Pathlark from your system"),
                              tr("About to remove Pathlark from your system"),
                              QMessageBox::NoButton, this);
    m_sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_sheet->setTextFormat(Qt::PlainText);
    m_sheet->setInformativeText(tr("The following files will be removed:") + fileList());
    m_sheet->addButton(tr("Cancel"), QMessageBox::RejectRole);
    QPushButton *go = m_sheet->addButton(tr("Uninstall"), QMessageBox::DestructiveRole);
    m_sheet->setWindowModality(Qt::WindowModal);
    connect(m_sheet, &QMessageBox::buttonClicked, this, [this, go](QAbstractButton *b) {
        if (b == go)
            performUninstall();
    });
    m_sheet->open();
}

void UninstallWindow::performUninstall()
{
    LaunchAtLogin().unlinkAgent();
    if (m_remove_helper->isChecked()) {
        if (PrivilegedActions::shared().m_blessed) {
            PrivilegedActions::shared().m_blessed = false;
            PathlarkHelper::shared().uninstall(HELPERID);
        }
        // The helper removes itself with root rights; give it time before the process ends.
        QThread::usleep(static_cast<unsigned long>(m_helper_wait * 1e6));
    }
    QStringList failed;
    for (const QUrl &url : trashList()) {
        const QString path = url.toLocalFile();
        if (!QFileInfo::exists(path))
            continue;
        if (!QFile::moveToTrash(path)) {
            failed << path;
            log(QStringLiteral("uninstall: could not move to the Trash: ") + path);
        }
    }
    if (m_remove_prefs->isChecked()) {
        static bool registered = false;
        g_settingsPath = Defaults::shared().path();
        if (!registered) {
            registered = true;
            std::atexit(wipeSettings);
        }
    }
    if (!failed.isEmpty()) {
        QMessageBox report(QMessageBox::Warning, tr("Uninstall Pathlark"),
                           tr("These could not be moved to the Trash; remove them yourself:"),
                           QMessageBox::Ok, this);
        report.setTextFormat(Qt::PlainText);
        report.setInformativeText(failed.join(QLatin1Char('\n')));
        report.exec();
    }
    log(QStringLiteral("uninstall: done, quitting"));
    QCoreApplication::quit();
}
