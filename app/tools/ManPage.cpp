// Manual page windows (see ManPage.h).
#include "ManPage.h"

#include "Constants.h"
#include "Execute.h"
#include "MainThread.h"
#include "TextView.h"
#include "WrapDispatchQueue.h"

#include <QHash>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace
{
QHash<QString, QPointer<ManPageWindow>> &windows()
{
    static QHash<QString, QPointer<ManPageWindow>> open;
    return open;
}

bool plainCommandName(const QString &name)
{
    static const QRegularExpression re(QStringLiteral("^[a-z][a-z0-9_.]{0,31}$"));
    return re.match(name).hasMatch();
}
} // namespace

QString removeOverstrikes(const QString &text)
{
    static const QRegularExpression sgr(QStringLiteral("\x1b\\[[0-9;]*[A-Za-z]"));
    QString plain = text;
    plain.remove(sgr);
    QString out;
    out.reserve(plain.size());
    for (const QChar c : std::as_const(plain)) {
        if (c == QLatin1Char('\b')) {
            // The character before is struck over by the one that follows.
            if (!out.isEmpty()) {
                out.chop(1);
            }
            continue;
        }
        out += c;
    }
    return out;
}

QString manPageText(const QString &name)
{
    if (!plainCommandName(name)) {
        return QObject::tr("No manual page for %1.").arg(name) + QLatin1Char('\n');
    }
    // The formatter's warnings (a line it cannot adjust to the width) go to standard error and
    // are no part of the page; so does man's own "no manual entry".
    const QString page =
        removeOverstrikes(ExecuteStdout(MAN, {QStringLiteral("-P"), QStringLiteral("cat"), name}));
    if (page.trimmed().isEmpty()) {
        return QObject::tr("No manual page for %1.").arg(name) + QLatin1Char('\n');
    }
    return page;
}

ManPageWindow::ManPageWindow(const QString &name, QWidget *parent)
    : QDialog(parent), m_text(new QPlainTextEdit(this))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("Manual Page: %1").arg(name));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    makeOutputView(m_text);
    layout->addWidget(m_text);
    resize(720, 640);
    windows().insert(name, this);
}

void ManPageWindow::setPage(const QString &text)
{
    m_text->setPlainText(text);
}

ManPageWindow *ManPageWindow::find(const QString &name)
{
    return windows().value(name).data();
}

void showManPage(const QString &name, QWidget *parent)
{
    QPointer<QWidget> owner(parent);
    WrapDispatchQueue(QStringLiteral("pathlark.manpage")).async([name, owner] {
        const QString page = manPageText(name);
        main_async([name, owner, page] {
            ManPageWindow *w = ManPageWindow::find(name);
            if (w == nullptr) {
                w = new ManPageWindow(name, owner ? owner->window() : nullptr);
            }
            w->setPage(page);
            w->show();
            w->raise();
            w->activateWindow();
        });
    });
}
