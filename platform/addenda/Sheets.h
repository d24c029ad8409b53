// Window-modal alert sheets: a warning over a window, its texts always shown as plain text.
#pragma once

#include <QString>

class QMessageBox;
class QWidget;

// Opens a warning sheet over `window` with one Dismiss button and returns it; it deletes itself
// once closed. Long unbroken runs in the informative text (host names, paths) may wrap.
QMessageBox *showAlertSheet(QWidget *window, const QString &message, const QString &informative);
// Shows every text of the box as plain text: names from outside never read as markup.
void plainTextOnly(QMessageBox *box);
