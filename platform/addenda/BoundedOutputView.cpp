// The bounded output view: appending, replacing and the cut of the oldest lines.
#include "BoundedOutputView.h"

#include "Strings.h"
#include "TextView.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <optional>

namespace
{
// Removes the oldest lines when the view holds more than `limit`, leaving the newest `keep`.
// Whole blocks go through one cursor removal: QPlainTextEdit lays out only what is shown, so
// this costs far less than rebuilding the document from the kept text.
void cutOldest(QPlainTextEdit *view, int limit, int keep)
{
    const int n = lineCount(view);
    if (n <= limit) {
        return;
    }
    QTextDocument *doc = view->document();
    QTextCursor cursor(doc);
    cursor.setPosition(0);
    cursor.setPosition(doc->findBlockByNumber(n - keep).position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

// When appending text (whole lines) would push out every line shown now: the kept end of the
// text alone, which the view then takes in place of everything instead of laying out the whole
// text and cutting most of it again.
std::optional<QString> keptEndOnly(const QPlainTextEdit *view, const QString &text, int limit,
                                   int keep)
{
    // A carriage return ends a line in the view but not in a line count by line ends alone.
    if (!text.endsWith(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'))) {
        return std::nullopt;
    }
    const int incoming = int(text.count(QLatin1Char('\n')));
    if (incoming < keep) {
        return std::nullopt;
    }
    // The text starts a line of its own only after a line end (or in an empty view).
    const QTextDocument *doc = view->document();
    if (!doc->isEmpty() && doc->lastBlock().length() > 1) {
        return std::nullopt;
    }
    if (lineCount(view) + incoming <= limit) {
        return std::nullopt;
    }
    return deleteLinesFromStart(text, incoming - keep);
}
} // namespace

BoundedOutputView::BoundedOutputView(QWidget *parent) : QPlainTextEdit(parent)
{
    makeOutputView(this);
    setUndoRedoEnabled(false);
    // The bound is this view's own cut, never the document's block limit.
    setMaximumBlockCount(0);
}

void BoundedOutputView::setBounds(int limit, int keep)
{
    m_limit = std::max(1, limit);
    m_keep = std::clamp(keep, 1, m_limit);
}

void BoundedOutputView::appendText(const QString &text, Scroll scroll)
{
    write(scroll, [&] { append(this, text, m_limit, m_keep); });
}

void BoundedOutputView::replaceText(const QString &text, Scroll scroll)
{
    write(scroll, [&] { replace(this, text, m_limit, m_keep); });
}

void BoundedOutputView::write(Scroll scroll, const std::function<void()> &change)
{
    QScrollBar *bar = verticalScrollBar();
    const int before = bar->value();
    const bool inside = before > bar->minimum() && before < bar->maximum();
    change();
    if (scroll == Scroll::ToStart) {
        scrollToStart(this);
    } else if (scroll == Scroll::Follow && inside) {
        bar->setValue(std::min(before, bar->maximum()));
    } else {
        scrollToLastLine(this);
    }
}

void BoundedOutputView::append(QPlainTextEdit *view, const QString &text, int limit, int keep)
{
    if (const std::optional<QString> kept = keptEndOnly(view, text, limit, keep)) {
        view->setPlainText(*kept);
        return;
    }
    if (!text.isEmpty()) {
        QTextCursor end(view->document());
        end.movePosition(QTextCursor::End);
        end.insertText(text);
    }
    cutOldest(view, limit, keep);
}

void BoundedOutputView::replace(QPlainTextEdit *view, const QString &text, int limit, int keep)
{
    // A text that is already too long is cut before the view lays it out.
    const int n = lineCount(text);
    view->setPlainText(n > limit ? deleteLinesFromStart(text, n - keep) : text);
    cutOldest(view, limit, keep);
}

QString BoundedOutputView::lastLines(const QString &text, int keep)
{
    const int n = lineCount(text);
    return n > keep ? deleteLinesFromStart(text, n - keep) : text;
}
