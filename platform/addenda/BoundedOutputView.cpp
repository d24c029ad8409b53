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
// Removes the text before `end` in one cursor removal of whole blocks: QPlainTextEdit lays out
// only what is shown, so this costs far less than rebuilding the document from the kept text.
void removeBefore(QPlainTextEdit *view, int end)
{
    QTextCursor cursor(view->document());
    cursor.setPosition(0);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

// When appending text (whole lines) would push out every line shown now (`doomed` of them are
// going already): the kept end of the text alone, which the view then takes in place of
// everything instead of laying out the whole text and cutting most of it again.
std::optional<QString> keptEndOnly(const QPlainTextEdit *view, const QString &text, int limit,
                                   int keep, int doomed)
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
    if (lineCount(view) - doomed + incoming <= limit) {
        return std::nullopt;
    }
    return deleteLinesFromStart(text, incoming - keep);
}

// Adds text at the end (or the kept end alone, above).
void insertAtEnd(QPlainTextEdit *view, const QString &text, int limit, int keep, int doomed)
{
    if (const std::optional<QString> kept = keptEndOnly(view, text, limit, keep, doomed)) {
        view->setPlainText(*kept);
    } else if (!text.isEmpty()) {
        QTextCursor end(view->document());
        end.movePosition(QTextCursor::End);
        end.insertText(text);
    }
}

// Where the newest `keep` lines start when more than `limit` lines from `from` on are shown.
std::optional<int> cutPoint(const QPlainTextEdit *view, int limit, int keep, int from)
{
    const int n = lineCount(view);
    if (n - from <= limit) {
        return std::nullopt;
    }
    return view->document()->findBlockByNumber(n - keep).position();
}
} // namespace

BoundedOutputView::BoundedOutputView(QWidget *parent)
    : QPlainTextEdit(parent), m_cut_end(document())
{
    makeOutputView(this);
    setUndoRedoEnabled(false);
    // The bound is this view's own cut, never the document's block limit.
    setMaximumBlockCount(0);
    // Text written at the cursor (into an empty view) is kept, not taken into the cut.
    m_cut_end.setKeepPositionOnInsert(true);
    m_cut_timer.setSingleShot(true);
    m_cut_timer.setInterval(0);
    connect(&m_cut_timer, &QTimer::timeout, this, &BoundedOutputView::cutSlice);
    // Text still to come belongs after what is shown: once another change takes that away, it
    // goes too.
    connect(document(), &QTextDocument::contentsChange, this, [this] {
        if (!m_own_change) {
            m_pending.clear();
        }
    });
}

void BoundedOutputView::setBounds(int limit, int keep)
{
    m_limit = std::max(1, limit);
    m_keep = std::clamp(keep, 1, m_limit);
}

void BoundedOutputView::setCutSlice(int lines)
{
    m_cut_slice = std::max(0, lines);
}

void BoundedOutputView::appendText(const QString &text, Scroll scroll)
{
    if (m_cut_slice == 0) {
        write(scroll, [&] { append(this, text, m_limit, m_keep); });
        return;
    }
    m_pending += text;
    m_pending_scroll = scroll;
    addSlice(scroll);
}

void BoundedOutputView::addSlice(Scroll scroll)
{
    if (m_pending.isEmpty()) {
        return;
    }
    // A text that outlasts the bound alone goes in whole: the view shows its kept end only.
    qsizetype end = m_pending.size();
    if (lineCount(m_pending) < m_keep) {
        qsizetype from = 0;
        for (int n = 0; n < m_cut_slice && from < m_pending.size(); ++n) {
            const qsizetype eol = m_pending.indexOf(QLatin1Char('\n'), from);
            from = eol < 0 ? m_pending.size() : eol + 1;
        }
        end = from;
    }
    const QString piece = m_pending.left(end);
    m_pending.remove(0, end);
    m_own_change = true;
    write(scroll, [&] {
        // The lines before the cut point are going already and count no more.
        insertAtEnd(this, piece, m_limit, m_keep, m_cut_end.blockNumber());
        // The bound applies once the whole text is in, as it would to the text added at once.
        if (m_pending.isEmpty()) {
            if (const std::optional<int> cut =
                    cutPoint(this, m_limit, m_keep, m_cut_end.blockNumber())) {
                m_cut_end.setPosition(*cut);
            }
        }
    });
    m_own_change = false;
    if (!m_pending.isEmpty() || m_cut_end.position() > 0) {
        m_cut_timer.start();
    }
}

bool BoundedOutputView::cutPending() const
{
    return m_cut_end.position() > 0 || !m_pending.isEmpty();
}

void BoundedOutputView::cutSlice()
{
    if (!m_pending.isEmpty()) {
        addSlice(m_pending_scroll);
        return;
    }
    // The cursor follows every change of the text: once all before it has gone, or a clear or a
    // replacing write has taken the text away, it stands at the start.
    const int blocks = m_cut_end.blockNumber();
    if (blocks == 0) {
        return;
    }
    const QScrollBar *bar = verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum();
    m_own_change = true;
    removeBefore(this, blocks <= m_cut_slice
                           ? m_cut_end.position()
                           : document()->findBlockByNumber(m_cut_slice).position());
    m_own_change = false;
    if (atEnd) {
        scrollToLastLine(this);
    }
    if (m_cut_end.blockNumber() > 0) {
        m_cut_timer.start();
    }
}

void BoundedOutputView::replaceText(const QString &text, Scroll scroll)
{
    m_pending.clear();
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
    insertAtEnd(view, text, limit, keep, 0);
    if (const std::optional<int> end = cutPoint(view, limit, keep, 0)) {
        removeBefore(view, *end);
    }
}

void BoundedOutputView::replace(QPlainTextEdit *view, const QString &text, int limit, int keep)
{
    // A text that is already too long is cut before the view lays it out.
    const int n = lineCount(text);
    view->setPlainText(n > limit ? deleteLinesFromStart(text, n - keep) : text);
    if (const std::optional<int> end = cutPoint(view, limit, keep, 0)) {
        removeBefore(view, *end);
    }
}

QString BoundedOutputView::lastLines(const QString &text, int keep)
{
    const int n = lineCount(text);
    return n > keep ? deleteLinesFromStart(text, n - keep) : text;
}
