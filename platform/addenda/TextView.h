// Output text views (read-only QPlainTextEdit): appending, scrolling, line counts, tab stops.
#pragma once

#include <QString>
#include <QList>

class QPlainTextEdit;

// Appends `text` at the end as it is (no line end added) and keeps the view at the last line
// when it was there before.
void append(QPlainTextEdit *view, const QString &text);
void scrollToLastLine(QPlainTextEdit *view);
void scrollToStart(QPlainTextEdit *view);
int lineCount(const QPlainTextEdit *view);
// Tab stops at the given pixel positions (left aligned).
void setTabs(QPlainTextEdit *view, const QList<qreal> &positions);
// The output view style: read-only, no wrapping, small fixed-pitch font.
void makeOutputView(QPlainTextEdit *view);
