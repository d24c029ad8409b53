// The Save As panel of a document window: window-modal, proposing a name, writing the file the
// user chooses.
#pragma once

#include <QFileDialog>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

struct SavePanelOptions {
    QString title;
    QString nameFilter;           // e.g. "Text files (*.txt)"
    QString suffix;               // added to a name given without one
    std::optional<QUrl> document; // the file saved last: the panel opens in its folder
    QString proposedName;
    std::function<QString()> text; // what is written, asked for once a file is chosen
    std::function<void(const QUrl &)> saved;
    // Why nothing was written (the file and the reason), to be shown in the window's sheet.
    std::function<void(const QString &why)> failed;
};

// Opens the panel over `window`, or raises the one `panel` still holds; `panel` holds the new one
// while it is open.
void openSavePanel(QWidget *window, QPointer<QFileDialog> &panel, SavePanelOptions options);
