// Alert sheets over QMessageBox.
#include "Sheets.h"

#include "Strings.h"

#include <QLabel>
#include <QMessageBox>

QMessageBox *showAlertSheet(QWidget *window, const QString &message, const QString &informative)
{
    auto *alert =
        new QMessageBox(QMessageBox::Warning, message, message, QMessageBox::NoButton, window);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    // A long host name in the text wraps rather than widening the sheet past the screen.
    alert->setInformativeText(wrappable(informative));
    alert->addButton(QObject::tr("Dismiss"), QMessageBox::AcceptRole);
    alert->setWindowModality(Qt::WindowModal);
    plainTextOnly(alert);
    alert->open();
    return alert;
}

void plainTextOnly(QMessageBox *box)
{
    box->setTextFormat(Qt::PlainText);
    for (QLabel *label : box->findChildren<QLabel *>()) {
        label->setTextFormat(Qt::PlainText);
    }
}
