// Text view helpers over QPlainTextEdit's document and cursor.
#include "TextView.h"
#include "Colours.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextOption>

void append(QPlainTextEdit *view, const QString &text)
{
    if (view == nullptr || text.isEmpty()) {
        return;
    }
    QScrollBar *bar = view->verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum();
    QTextCursor cursor(view->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    if (atEnd) {
        scrollToLastLine(view);
    }
}

void scrollToLastLine(QPlainTextEdit *view)
{
    if (view == nullptr) {
        return;
    }
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
}

void scrollToStart(QPlainTextEdit *view)
{
    if (view == nullptr) {
        return;
    }
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->minimum());
}

int lineCount(const QPlainTextEdit *view)
{
    if (view == nullptr || view->document()->isEmpty()) {
        return 0;
    }
    int n = view->document()->blockCount();
    // A text ending in a line end has an empty last block that is no line.
    if (view->document()->lastBlock().text().isEmpty()) {
        --n;
    }
    return n;
}

void setTabs(QPlainTextEdit *view, const QList<qreal> &positions)
{
    if (view == nullptr) {
        return;
    }
    QTextOption option = view->document()->defaultTextOption();
    QList<QTextOption::Tab> tabs;
    for (qreal p : positions) {
        tabs << QTextOption::Tab(p, QTextOption::LeftTab);
    }
    option.setTabs(tabs);
    view->document()->setDefaultTextOption(option);
}

void makeOutputView(QPlainTextEdit *view)
{
    if (view == nullptr) {
        return;
    }
    view->setReadOnly(true);
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    view->setFont(smallFixedPitchFont());
}
