// The shared Save As panel.
#include "SavePanel.h"

#include "Files.h"
#include "Path.h"
#include "Strings.h"

#include <QCoreApplication>
#include <QFileInfo>

void openSavePanel(QWidget *window, QPointer<QFileDialog> &panel, SavePanelOptions options)
{
    if (panel) {
        panel->raise();
        return;
    }
    auto *dialog = new QFileDialog(window, options.title);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setNameFilter(options.nameFilter);
    dialog->setDefaultSuffix(options.suffix);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setDirectory(options.document
                             ? QFileInfo(options.document->toLocalFile()).absolutePath()
                             : Path::documents());
    dialog->selectFile(options.proposedName);
    QObject::connect(dialog, &QFileDialog::fileSelected, window,
                     [options = std::move(options)](const QString &file) {
                         if (file.isEmpty()) {
                             return;
                         }
                         const QUrl url = QUrl::fromLocalFile(file);
                         QString why;
                         if (!SaveAsTextFile(url, options.text(), &why)) {
                             options.saved(url);
                             return;
                         }
                         // Nothing was written: the window keeps its text for another try.
                         options.failed(
                             QCoreApplication::translate("SavePanel", "Cannot write %1: %2")
                                 .arg(quoted(file), why));
                     });
    panel = dialog;
    dialog->open();
}
