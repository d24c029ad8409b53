// An output text view that keeps only the newest lines written to it, so that a long-running
// command cannot grow the view without end.
#pragma once

#include <QPlainTextEdit>
#include <QString>

#include <functional>

// Once the view holds more than limit() lines, the oldest are cut in one step so that the newest
// keep() lines remain. A write may end inside a line; the next write continues that line.
class BoundedOutputView : public QPlainTextEdit
{
    Q_OBJECT

public:
    // Where the view is left after a write.
    enum class Scroll {
        ToStart,
        ToEnd,
        // Stays where the reader scrolled to inside the text; from its start or its end the view
        // follows the last line.
        Follow,
    };

    explicit BoundedOutputView(QWidget *parent = nullptr);

    void setBounds(int limit, int keep);
    int limit() const { return m_limit; }
    int keep() const { return m_keep; }

    // Adds text at the end / shows text in place of what was there, then applies the bound.
    void appendText(const QString &text, Scroll scroll = Scroll::ToEnd);
    void replaceText(const QString &text, Scroll scroll = Scroll::ToStart);

    // The same bound on any text view.
    static void append(QPlainTextEdit *view, const QString &text, int limit, int keep);
    static void replace(QPlainTextEdit *view, const QString &text, int limit, int keep);
    // The last `keep` lines of text when it has more than `keep`, else the text: a batch cut
    // before it reaches the view (off the GUI thread) is never laid out.
    static QString lastLines(const QString &text, int keep);

private:
    // Makes the change to the text, then leaves the view where `scroll` asks.
    void write(Scroll scroll, const std::function<void()> &change);

    int m_limit = 12500;
    int m_keep = 10000;
};
