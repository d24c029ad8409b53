// An image view that takes a dropped image file, or one chosen in an open dialog. It only
// remembers the file's path; its owner loads the picture from it.
#pragma once

#include <QLabel>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

class QMimeData;

class DDImageView : public QLabel
{
    Q_OBJECT
public:
    explicit DDImageView(QWidget *parent = nullptr);

    const QStringList fileTypes = {QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                   QStringLiteral("bmp"), QStringLiteral("png"),
                                   QStringLiteral("gif"), QStringLiteral("tiff")};
    bool fileTypeIsOk = false;
    std::optional<QString> droppedFilePath;

    // True when the first file of the drag has one of fileTypes (compared lower-cased).
    bool checkExtension(const QMimeData *data) const;
    // An empty text clears the path; another is kept only when its extension is acceptable.
    void setPath(const QString &path);
    // Runs an open dialog starting in `dir`; true when a valid image was chosen and shown.
    bool open(const QUrl &dir = QUrl());
    // Shows the image of `path` and keeps the path; false (nothing changed) when it is no image.
    bool showImageFile(const QString &path);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    bool acceptable(const QString &path) const;
    static std::optional<QString> firstPath(const QMimeData *data);
};
