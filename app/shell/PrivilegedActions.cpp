// Installing the helper at launch and the alert when that fails.
#include "PrivilegedActions.h"

#include "HelperClient.h"
#include "HelperInstaller.h"
#include "PathlarkHelper.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

#include <cstdlib>

PrivilegedActions &PrivilegedActions::shared()
{
    static PrivilegedActions instance;
    return instance;
}

bool PrivilegedActions::installHelper()
{
    if (m_blessed)
        return true;
    const QString socketPath = QString::fromStdString(helperclient::defaultSocketPath());
    m_blessed = HelperInstaller::bless(socketPath);
    if (!m_blessed) {
        needPrivilegeAlert();
        std::exit(1);
    }
    PathlarkHelper::shared().start(socketPath);
    return true;
}

void PrivilegedActions::needPrivilegeAlert()
{
    if (qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr)
        return; // no screen to show it on: the log holds the reason
    QMessageBox alert;
    alert.setIcon(QMessageBox::Warning);
    alert.setText(
        QCoreApplication::translate("PrivilegedActions", "Authorization cancelled by user"));
    alert.setInformativeText(
        QCoreApplication::translate("PrivilegedActions", "An admin login/password is required"));
    alert.addButton(QCoreApplication::translate("PrivilegedActions", "Dismiss"),
                    QMessageBox::AcceptRole);
    alert.exec();
}
