// A popover that the user can tear off into a window of its own: the popup closes when the user
// clicks outside it; its Detach button moves the content into a fixed-size window, which later
// calls bring forward instead of opening a second copy.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>

#include <optional>

class QFrame;
class QWidget;

class Popover : public QObject
{
    Q_OBJECT
public:
    Popover(const QString &title, QWidget *view, QObject *parent = nullptr);
    ~Popover() override;

    // Shows the content next to `rect` of `sender` (its whole area when absent), below it where
    // there is room; when the detached window is on screen it comes forward instead.
    void displayView(QWidget *sender, std::optional<QRect> rect = std::nullopt);
    // Moves the content into the detached window and shows it.
    void detach();
    void close();

    QPointer<QFrame> m_popover;
    QPointer<QWidget> m_detached_window;
    QPointer<QWidget> m_content_view;
    QRect m_content_rect;
    bool m_detached = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void createPopover();
};
