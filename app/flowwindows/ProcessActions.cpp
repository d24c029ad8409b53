// The flow table's process and port actions, and its CSV text.
#include "ProcessActions.h"

#include "Files.h"
#include "HelperWire.h"
#include "Logger.h"
#include "MainThread.h"
#include "PathlarkHelper.h"
#include "Services.h"
#include "Sheets.h"
#include "Strings.h"
#include "WrapDispatchQueue.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <csignal>

namespace ProcessActions
{

namespace
{
const char *const kPendingProperty = "pathlarkTerminatePending";

// Terminate requests wait for the helper here, never on the GUI thread.
const WrapDispatchQueue &requests()
{
    static const WrapDispatchQueue queue(QStringLiteral("ProcessActions"));
    return queue;
}

// The window's count of requests still waiting for the helper: busy while it is not zero.
void setBusy(QWidget *window, int change)
{
    const int now = window->property(kPendingProperty).toInt() + change;
    window->setProperty(kPendingProperty, now);
    if (now > 0)
        window->setCursor(Qt::BusyCursor);
    else
        window->unsetCursor();
}

void showRefusal(QWidget *window, const QString &why)
{
    showAlertSheet(window, QObject::tr("The process was not terminated."), why);
}

// Asks the helper on the queue; the window shows it is busy until the answer is taken.
void send(QPointer<QWidget> window, const Target &target, int sig)
{
    if (window)
        setBusy(window, +1);
    requests().async([window, target, sig] {
        const QString why =
            PathlarkHelper::shared().terminateProcess(target.pid, sig, target.startTime);
        if (!why.isEmpty())
            log(QStringLiteral("terminate pid %1 refused: %2").arg(target.pid).arg(why));
        main_async([window, why] {
            if (!window)
                return;
            setBusy(window, -1);
            if (!why.isEmpty())
                showRefusal(window, why);
        });
    });
}
} // namespace

std::optional<Target> terminateTarget(const QString &name, const QString &pidText)
{
    const QString text = trim(pidText);
    if (!isinteger(text)) {
        return std::nullopt;
    }
    bool ok = false;
    const int pid = text.toInt(&ok);
    Target t;
    if (!ok || pid <= 1 || !helperwire::processStartTime(pid, t.startTime)) {
        return std::nullopt;
    }
    t.pid = pid;
    t.name = name;
    return t;
}

QMessageBox *alertTerminate(QWidget *window, const QString &name, const QString &pidText)
{
    const auto target = terminateTarget(name, pidText);
    if (!target) {
        return nullptr;
    }
    const QString what = (name.isEmpty() ? QString() : name + QLatin1Char(' ')) +
                         QStringLiteral("(pid %1)").arg(target->pid);
    auto *alert = new QMessageBox(window);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setObjectName(QStringLiteral("terminateSheet"));
    // An executable has no icon of its own here (the file manager shows a plain file): the
    // sheet shows a warning instead.
    alert->setIcon(QMessageBox::Warning);
    QPushButton *terminate = alert->addButton(QObject::tr("Terminate"), QMessageBox::AcceptRole);
    QPushButton *force = alert->addButton(QObject::tr("Force Quit"), QMessageBox::DestructiveRole);
    alert->addButton(QObject::tr("Cancel"), QMessageBox::RejectRole);
    alert->setDefaultButton(terminate);
    alert->setText(QObject::tr("Terminate process:") + QLatin1Char(' ') + what);
    alert->setInformativeText(QObject::tr("You are about to terminate process:") +
                              QLatin1Char(' ') + what);
    alert->setWindowModality(Qt::WindowModal);
    plainTextOnly(alert);
    QPointer<QWidget> owner(window);
    QObject::connect(alert, &QMessageBox::buttonClicked, alert,
                     [owner, t = *target, terminate, force](QAbstractButton *b) {
                         if (b == terminate) {
                             send(owner, t, SIGTERM);
                         } else if (b == force) {
                             send(owner, t, SIGKILL);
                         }
                     });
    alert->open();
    return alert;
}

bool showInFinder(const QString &bundlePath, const QString &procPath)
{
    if (!bundlePath.isEmpty()) {
        return showinfinder(bundlePath);
    }
    if (!procPath.isEmpty()) {
        return showinfinder(procPath);
    }
    return false;
}

std::optional<uint16_t> portOfCell(const QString &cell)
{
    const QString text = trim(cell);
    if (text.isEmpty()) {
        return std::nullopt;
    }
    if (isinteger(text)) {
        bool ok = false;
        const int port = text.toInt(&ok);
        if (!ok || port < 0 || port > 65535) {
            return std::nullopt;
        }
        return uint16_t(port);
    }
    const uint16_t port = CacheServices::shared().byservice(text);
    if (port == 0) {
        return std::nullopt;
    }
    return port;
}

} // namespace ProcessActions
