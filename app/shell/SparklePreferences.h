// The Update settings pane: the running version, the updater, the feed address, the last check
// and a check on demand. A newer version is reported with a button to its download page.
#pragma once

#include "SettingsWindow.h"
#include "Updater.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <memory>

class QLabel;
namespace Ui
{
class SparklePreferences;
}

class SparklePreferences : public QWidget, public PreferencesPane
{
    Q_OBJECT
public:
    explicit SparklePreferences(QWidget *parent = nullptr);
    ~SparklePreferences() override;

    QString preferencesIdentifier() const override { return QStringLiteral("Update"); }
    QString preferencesTitle() const override { return tr("Update"); }
    QIcon preferencesIcon() const override;
    QWidget *preferencesView() override { return this; }
    void viewWillAppear() override;

    void showSparkleVersion();
    void setLastChecked();
    // A check whose outcome is shown in the pane only.
    void checkUpdates();
    // The main menu's command: the outcome is also shown in a message window.
    void checkForUpdates();

    Updater *m_updater;
    QLabel *m_last_check;
    QLabel *m_sparkle_version;
    QLabel *m_app_version;
    QLabel *m_status;
    QPointer<QMessageBox> m_report; // the last message window of a menu check

private:
    void didFinish(const Updater::Result &result);
    // The check's state under the check button; the settings window grows to show it whole.
    void showStatus(const QString &text);
    std::unique_ptr<Ui::SparklePreferences> ui;
    bool m_interactive = false;
};
