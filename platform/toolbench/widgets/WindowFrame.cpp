// Window frames kept under a name (see WindowFrame.h).
#include "WindowFrame.h"

#include "Defaults.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QStringList>
#include <QTimer>
#include <QWidget>

namespace
{
// Larger than any screen: a bigger stored value is a damaged file.
constexpr int kMaxExtent = 1 << 15;

// Saves the window's frame a moment after it stops moving (a drag moves it many times and every
// save writes the settings file), and at once when it hides or closes.
class FrameKeeper final : public QObject
{
public:
    FrameKeeper(QWidget *window, const QString &name, bool restored)
        : QObject(window), m_window(window), m_name(name), m_restored(restored)
    {
        setObjectName(QStringLiteral("WindowFrameKeeper"));
        m_timer.setSingleShot(true);
        m_timer.setInterval(400);
        connect(&m_timer, &QTimer::timeout, this, [this] { saveNow(); });
        window->installEventFilter(this);
    }

    bool restored() const { return m_restored; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != m_window)
            return false;
        switch (event->type()) {
        case QEvent::Show:
            m_shown = true;
            break;
        case QEvent::Move:
        case QEvent::Resize:
            if (m_shown && m_window->isVisible())
                m_timer.start();
            break;
        case QEvent::Hide:
        case QEvent::Close:
            saveNow();
            break;
        default:
            break;
        }
        return false;
    }

private:
    void saveNow()
    {
        m_timer.stop();
        // A window never shown has no frame of the user's to keep.
        if (m_shown && m_window)
            WindowFrame::save(m_window, m_name);
    }

    QPointer<QWidget> m_window;
    const QString m_name;
    const bool m_restored;
    bool m_shown = false;
    QTimer m_timer;
};

FrameKeeper *keeperOf(const QWidget *window)
{
    return window != nullptr ? window->findChild<FrameKeeper *>(QStringLiteral("WindowFrameKeeper"),
                                                                Qt::FindDirectChildrenOnly)
                             : nullptr;
}

// Whether the top strip of the frame, where the title bar is, is on a present screen.
bool onAScreen(const QRect &frame)
{
    const QList<QScreen *> screens = QGuiApplication::screens();
    if (screens.isEmpty())
        return true;
    const QRect strip(frame.topLeft(), QSize(frame.width(), std::min(frame.height(), 32)));
    for (const QScreen *screen : screens) {
        const QRect overlap = screen->geometry() & strip;
        if (overlap.width() >= std::min(strip.width(), 48) && overlap.height() >= 8)
            return true;
    }
    return false;
}
} // namespace

namespace WindowFrame
{
QString key(const QString &name)
{
    return QStringLiteral("WindowFrame ") + name;
}

QString text(const QWidget *window)
{
    const QPoint p = window->pos();
    const QSize s = window->size();
    return QStringLiteral("%1 %2 %3 %4").arg(p.x()).arg(p.y()).arg(s.width()).arg(s.height());
}

std::optional<QRect> parse(const QString &text)
{
    const QStringList parts = text.simplified().split(QLatin1Char(' '));
    if (parts.size() != 4)
        return std::nullopt;
    int v[4] = {};
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        v[i] = parts.at(i).toInt(&ok);
        if (!ok || v[i] <= -kMaxExtent || v[i] >= kMaxExtent)
            return std::nullopt;
    }
    if (v[2] <= 0 || v[3] <= 0)
        return std::nullopt;
    return QRect(v[0], v[1], v[2], v[3]);
}

void place(QWidget *window, const QRect &frame)
{
    window->resize(frame.size());
    if (onAScreen(frame))
        window->move(frame.topLeft());
}

std::optional<QRect> load(const QString &name)
{
    return parse(Defaults::shared().loadString(key(name), {}));
}

void save(const QWidget *window, const QString &name)
{
    if (window == nullptr || name.isEmpty())
        return;
    const QString frame = text(window);
    // Unchanged frames are not written again: the settings file is rewritten on every save.
    if (Defaults::shared().loadString(key(name), {}) != frame)
        Defaults::shared().saveString(key(name), frame);
}

bool restore(QWidget *window, const QString &name)
{
    const std::optional<QRect> frame = window != nullptr ? load(name) : std::nullopt;
    if (!frame)
        return false;
    place(window, *frame);
    return true;
}

bool setAutosaveName(QWidget *window, const QString &name)
{
    if (window == nullptr || name.isEmpty())
        return false;
    delete keeperOf(window);
    const bool found = restore(window, name);
    new FrameKeeper(window, name, found);
    return found;
}

bool restored(const QWidget *window)
{
    const FrameKeeper *keeper = keeperOf(window);
    return keeper != nullptr && keeper->restored();
}
} // namespace WindowFrame
