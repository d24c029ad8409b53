// The desktop picture on X11 and GNOME.
#include "Desktop.h"

#include "Execute.h"
#include "Logger.h"
#include "Path.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QUrl>
#include <QWidget>

#include <algorithm>
#include <cstring>

#ifdef PATHLARK_HAVE_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

namespace
{
const QString kGsettings = QStringLiteral("/usr/bin/gsettings");

bool gnomeRuns()
{
    return qEnvironmentVariable("XDG_CURRENT_DESKTOP").contains(QLatin1String("GNOME")) &&
           QFileInfo(kGsettings).isExecutable();
}

#ifdef PATHLARK_HAVE_X11
// The X server of $DISPLAY; null when none answers. Errors must not end the process.
Display *openDisplay()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return nullptr;
    XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    return XOpenDisplay(nullptr);
}
#endif
} // namespace

Desktop &Desktop::shared()
{
    static Desktop instance;
    return instance;
}

QStringList Desktop::fillStyleNames()
{
    return {QObject::tr("Fit to Screen"), QObject::tr("Fill Screen"),
            QObject::tr("Stretch to Fill"), QObject::tr("Centre"), QObject::tr("Tile")};
}

bool Desktop::available()
{
    if (gnomeRuns())
        return true;
#ifdef PATHLARK_HAVE_X11
    if (Display *d = openDisplay()) {
        XCloseDisplay(d);
        return true;
    }
#endif
    return false;
}

void Desktop::setFill(FillStyle style, const QColor &colour)
{
    m_style = style;
    m_colour = colour.isValid() ? colour : QColor(128, 128, 128);
}

QImage Desktop::compose(const QImage &image, const QSize &screen) const
{
    QImage out(screen.isValid() && !screen.isEmpty() ? screen : QSize(1, 1), QImage::Format_RGB32);
    out.fill(m_colour);
    if (image.isNull())
        return out;
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QSize s = out.size();
    switch (m_style) {
    case FillStyle::Fit:
    case FillStyle::Fill: {
        const QSize scaled = image.size().scaled(
            s, m_style == FillStyle::Fit ? Qt::KeepAspectRatio : Qt::KeepAspectRatioByExpanding);
        p.drawImage(
            QRect(QPoint((s.width() - scaled.width()) / 2, (s.height() - scaled.height()) / 2),
                  scaled),
            image);
        break;
    }
    case FillStyle::Stretch:
        p.drawImage(QRect(QPoint(0, 0), s), image);
        break;
    case FillStyle::Centre:
        p.drawImage(QPoint((s.width() - image.width()) / 2, (s.height() - image.height()) / 2),
                    image);
        break;
    case FillStyle::Tile:
        p.drawTiledPixmap(QRect(QPoint(0, 0), s), QPixmap::fromImage(image));
        break;
    }
    return out;
}

QString Desktop::imagePath() const
{
    const auto cache = Path::cache();
    return cache ? *cache + QStringLiteral("/desktop.png") : QString();
}

bool Desktop::setDesktopView(QWidget *view)
{
    if (view == nullptr)
        return false;
    return setDesktopImage(view->grab().toImage());
}

bool Desktop::setDesktopImage(const QImage &image)
{
    QSize screen(1920, 1080);
    if (QGuiApplication::primaryScreen() != nullptr)
        screen = QGuiApplication::primaryScreen()->virtualSize();
    const QImage picture = compose(image, screen);
    const QString png = imagePath();
    if (png.isEmpty() || !picture.save(png, "PNG")) {
        log(QStringLiteral("desktop picture: cannot write ") + png);
        return false;
    }
    if (gnomeRuns())
        return applyGnome(png);
    return applyX11(picture);
}

bool Desktop::applyGnome(const QString &png) const
{
    const QString uri = QUrl::fromLocalFile(png).toString();
    int status = -1;
    Execute(kGsettings,
            {QStringLiteral("set"), QStringLiteral("org.gnome.desktop.background"),
             QStringLiteral("picture-uri"), uri},
            &status);
    int dark = -1;
    Execute(kGsettings,
            {QStringLiteral("set"), QStringLiteral("org.gnome.desktop.background"),
             QStringLiteral("picture-uri-dark"), uri},
            &dark);
    return status == 0;
}

bool Desktop::applyX11(const QImage &picture) const
{
#ifdef PATHLARK_HAVE_X11
    Display *d = openDisplay();
    if (d == nullptr)
        return false;
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    const int depth = DefaultDepth(d, screen);
    if (depth != 24 && depth != 32) {
        XCloseDisplay(d);
        return false;
    }
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
    const int w = rgb.width();
    const int h = rgb.height();
    // The pixmap must outlive this connection: the root window keeps drawing it.
    XSetCloseDownMode(d, RetainPermanent);
    const Pixmap pixmap = XCreatePixmap(d, root, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                        static_cast<unsigned>(depth));
    XImage *xi = XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(depth), ZPixmap, 0,
                              nullptr, static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
    if (xi == nullptr) {
        XFreePixmap(d, pixmap);
        XCloseDisplay(d);
        return false;
    }
    QByteArray buf(xi->bytes_per_line * h, Qt::Uninitialized);
    for (int y = 0; y < h; ++y)
        std::memcpy(buf.data() + y * xi->bytes_per_line, rgb.constScanLine(y),
                    static_cast<size_t>(std::min<qsizetype>(xi->bytes_per_line, w * 4)));
    xi->data = buf.data();
    GC gc = XCreateGC(d, pixmap, 0, nullptr);
    XPutImage(d, pixmap, gc, xi, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(d, gc);
    xi->data = nullptr; // owned by buf
    XDestroyImage(xi);

    // Free the pixmap an earlier run left (the usual root-picture convention), then publish ours.
    const Atom rootId = XInternAtom(d, "_XROOTPMAP_ID", False);
    const Atom esetroot = XInternAtom(d, "ESETROOT_PMAP_ID", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(d, root, esetroot, 0, 1, False, XA_PIXMAP, &type, &format, &items,
                           &after, &data) == Success &&
        type == XA_PIXMAP && items == 1 && data != nullptr) {
        const Pixmap old = *reinterpret_cast<Pixmap *>(data);
        if (old != pixmap)
            XKillClient(d, old);
    }
    if (data != nullptr)
        XFree(data);
    XChangeProperty(d, root, rootId, XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(&pixmap), 1);
    XChangeProperty(d, root, esetroot, XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(&pixmap), 1);
    XSetWindowBackgroundPixmap(d, root, pixmap);
    XClearWindow(d, root);
    XFlush(d);
    XSync(d, False);
    XCloseDisplay(d);
    return true;
#else
    Q_UNUSED(picture);
    return false;
#endif
}
