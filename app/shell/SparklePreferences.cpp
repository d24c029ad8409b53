// The Update settings pane.
#include "SparklePreferences.h"
#include "ui_SparklePreferences.h"

#include "AppInfo.h"
#include "Files.h"
#include "Path.h"

#include <QApplication>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>

SparklePreferences::SparklePreferences(QWidget *parent)
    : QWidget(parent), m_updater(new Updater(this)), ui(std::make_unique<Ui::SparklePreferences>())
{
    ui->setupUi(this);
    m_last_check = ui->m_last_check;
    m_sparkle_version = ui->m_sparkle_version;
    m_app_version = ui->m_app_version;
    m_status = ui->m_status;
    m_status->setTextFormat(Qt::PlainText);
    ui->m_feed_url->setText(m_updater->feedURL().toString());
    connect(ui->m_feed_url, &QLineEdit::editingFinished, this,
            [this] { m_updater->setFeedURL(QUrl(ui->m_feed_url->text().trimmed())); });
    connect(ui->m_check_now, &QPushButton::clicked, this, [this] { checkUpdates(); });
    connect(m_updater, &Updater::finished, this, &SparklePreferences::didFinish);
    showSparkleVersion();
    setLastChecked();
}

SparklePreferences::~SparklePreferences() = default;

QIcon SparklePreferences::preferencesIcon() const
{
    if (const auto svg = Path::resource(QStringLiteral("icons/update"), QStringLiteral("svg")))
        return QIcon(*svg);
    return QApplication::style()->standardIcon(QStyle::SP_BrowserReload);
}

void SparklePreferences::viewWillAppear()
{
    showSparkleVersion();
    setLastChecked();
}

void SparklePreferences::showSparkleVersion()
{
    m_sparkle_version->clear();
    m_sparkle_version->setText(QStringLiteral("Pathlark appcast check 1.0"));
    m_app_version->setText(AppBundleVersionName());
}

void SparklePreferences::setLastChecked()
{
    const QDateTime last = m_updater->lastUpdateCheckDate();
    m_last_check->setText(last.isValid() ? QLocale().toString(last, QLocale::ShortFormat)
                                         : tr("Never"));
}

void SparklePreferences::checkUpdates()
{
    m_updater->setFeedURL(QUrl(ui->m_feed_url->text().trimmed()));
    m_interactive = false;
    showStatus(tr("Checking…"));
    m_updater->checkForUpdates();
}

void SparklePreferences::checkForUpdates()
{
    m_interactive = true;
    showStatus(tr("Checking…"));
    m_updater->checkForUpdates();
}

void SparklePreferences::didFinish(const Updater::Result &result)
{
    setLastChecked();
    QString text;
    switch (result.outcome) {
    case Updater::Outcome::Newer:
        text = tr("Pathlark %1 is available (you have %2).")
                   .arg(result.version, Updater::runningVersion());
        break;
    case Updater::Outcome::Same:
        text = tr("Pathlark %1 is the newest version.").arg(Updater::runningVersion());
        break;
    case Updater::Outcome::Failed:
        text = tr("The update check failed: %1").arg(result.error);
        break;
    }
    showStatus(text);
    if (!m_interactive && result.outcome != Updater::Outcome::Newer)
        return;
    // A newer version, or any outcome of the menu's command, gets a message window.
    if (!m_report.isNull())
        m_report->close();
    m_report = new QMessageBox(result.outcome == Updater::Outcome::Failed ? QMessageBox::Warning
                                                                         : QMessageBox::Information,
                               tr("Software Update"), text, QMessageBox::NoButton, window());
    m_report->setAttribute(Qt::WA_DeleteOnClose);
    m_report->setTextFormat(Qt::PlainText);
    if (result.outcome == Updater::Outcome::Newer && result.page.isValid()) {
        QPushButton *download = m_report->addButton(tr("Download Page…"), QMessageBox::AcceptRole);
        const QUrl page = result.page;
        connect(download, &QPushButton::clicked, this, [page] { openurl(page); });
    }
    m_report->addButton(QMessageBox::Close);
    m_report->show();
}

void SparklePreferences::showStatus(const QString &text)
{
    m_status->setText(text);
    // A window does not follow the height that wrapped text needs at its width: each wrapped
    // label asks for it as its minimum, and the window is fitted to the pane again.
    for (QLabel *label : findChildren<QLabel *>())
        if (label->wordWrap() && label->width() > 0)
            label->setMinimumHeight(label->heightForWidth(label->width()));
    if (auto *settings = qobject_cast<SettingsWindow *>(window()))
        settings->fitPane();
}
