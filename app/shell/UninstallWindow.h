// The uninstall window: the user ticks what is to go (the helper, the cache folder, the
// settings, the application's own files), confirms a list of it, and the application removes
// them and quits. The settings are wiped as the process exits, after the settings saved at quit.
#pragma once

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <memory>

class QCheckBox;
class QMessageBox;
namespace Ui
{
class UninstallWindow;
}

class UninstallWindow : public QDialog
{
    Q_OBJECT
public:
    explicit UninstallWindow(QWidget *parent = nullptr);
    ~UninstallWindow() override;

    // Builds the list and shows the confirmation sheet.
    void uninstall();
    // What the confirmation lists (file text) and what goes to the Trash, for the current boxes.
    QString fileList() const;
    QList<QUrl> trashList() const;
    // The confirmed removal; ends with the application quitting.
    void performUninstall();
    // The application's own files when it was installed outside the package manager; empty for
    // a packaged or build-tree copy (the system's package manager removes those).
    static QStringList applicationFiles();

    QCheckBox *m_remove_helper;
    QCheckBox *m_remove_cached;
    QCheckBox *m_remove_prefs;
    QCheckBox *m_remove_bundle;
    QPointer<QMessageBox> m_sheet;

    // Seconds to give the helper to remove itself before the process ends.
    double m_helper_wait = 2.0;

private:
    std::unique_ptr<Ui::UninstallWindow> ui;
};
