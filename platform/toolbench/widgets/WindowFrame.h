// Window frames kept across launches under a name (the window's frame autosave name, its title
// in practice). The frame is stored as the text "x y width height": the position of the
// window's outer top-left corner as QWidget::pos() and move() use it, and the size of its
// content as size() and resize() use it. Both are put back as they were, so a window comes back
// exactly where it was left; QWidget::restoreGeometry would move a window at the top of the
// screen down by a guessed title-bar height.
#pragma once

#include <QRect>
#include <QString>

#include <optional>

class QWidget;

namespace WindowFrame
{
// The settings key of a name's frame.
QString key(const QString &name);

// A window's frame as stored ("x y width height"), and read back; none when unreadable.
QString text(const QWidget *window);
std::optional<QRect> parse(const QString &text);

// Gives the window a frame: the size always, the position when the frame lies on one of the
// present screens.
void place(QWidget *window, const QRect &frame);

// The stored frame of a name; none when absent or unreadable.
std::optional<QRect> load(const QString &name);
void save(const QWidget *window, const QString &name);

// Gives the window its stored frame: the size always, the position when the frame lies on one
// of the present screens. True when a frame was stored.
bool restore(QWidget *window, const QString &name);

// Restores the window's frame and from then on saves it after it moves or is resized, and when
// it hides or closes. Setting a name again replaces the earlier one. True when a frame was
// restored (a caller places a window without one itself).
bool setAutosaveName(QWidget *window, const QString &name);

// Whether the window got a stored frame from setAutosaveName.
bool restored(const QWidget *window);
} // namespace WindowFrame
