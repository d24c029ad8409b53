// The image drop view.
#include "DDImageView.h"

#include "Path.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageReader>
#include <QMimeData>

DDImageView::DDImageView(QWidget *parent) : QLabel(parent)
{
    setAcceptDrops(true);
    setAlignment(Qt::AlignCenter);
    setScaledContents(false);
}

std::optional<QString> DDImageView::firstPath(const QMimeData *data)
{
    if (data == nullptr || !data->hasUrls())
        return std::nullopt;
    const QList<QUrl> urls = data->urls();
    if (urls.isEmpty() || !urls.first().isLocalFile())
        return std::nullopt;
    return urls.first().toLocalFile();
}

bool DDImageView::acceptable(const QString &path) const
{
    return fileTypes.contains(QFileInfo(path).suffix().toLower());
}

bool DDImageView::checkExtension(const QMimeData *data) const
{
    const auto path = firstPath(data);
    return path && acceptable(*path);
}

void DDImageView::setPath(const QString &path)
{
    if (path.isEmpty())
        droppedFilePath = QString();
    else if (acceptable(path))
        droppedFilePath = path;
}

void DDImageView::dragEnterEvent(QDragEnterEvent *event)
{
    fileTypeIsOk = checkExtension(event->mimeData());
    if (fileTypeIsOk)
        event->acceptProposedAction();
    else
        event->ignore();
}

void DDImageView::dragMoveEvent(QDragMoveEvent *event)
{
    if (fileTypeIsOk)
        event->acceptProposedAction();
    else
        event->ignore();
}

void DDImageView::dropEvent(QDropEvent *event)
{
    const auto path = firstPath(event->mimeData());
    if (!path) {
        event->ignore();
        return;
    }
    droppedFilePath = *path;
    event->acceptProposedAction();
}

bool DDImageView::showImageFile(const QString &path)
{
    if (!acceptable(path))
        return false;
    QImageReader reader(path);
    const QImage image = reader.read();
    if (image.isNull())
        return false;
    setPixmap(
        QPixmap::fromImage(image).scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    setPath(path);
    return true;
}

bool DDImageView::open(const QUrl &dir)
{
    QStringList patterns;
    for (const QString &t : fileTypes)
        patterns << QStringLiteral("*.") + t << QStringLiteral("*.") + t.toUpper();
    const QString file = QFileDialog::getOpenFileName(
        this, tr("Choose a Picture"), dir.isLocalFile() ? dir.toLocalFile() : Path::documents(),
        tr("Images (%1)").arg(patterns.join(QLatin1Char(' '))));
    if (file.isEmpty())
        return false;
    return showImageFile(file);
}
