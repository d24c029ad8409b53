// An output text view that keeps only the newest lines written to it, so that a long-running
// command cannot grow the view without end.
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QTextCursor>
#include <QTimer>

#include <functional>

// Once the view holds more than limit() lines, the oldest are cut so that the newest keep() lines
// remain. A write may end inside a line; the next write continues that line. The cut is made in
// the write, or, for a view set to work in slices, in slices of whole lines on the next turns of
// the event loop; such a view also lays out a long appended text a slice of lines per turn, so
// that no single turn adds or removes tens of thousands of lines.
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

    // Lines added or removed per turn of the event loop after an appending write; 0 (the default)
    // adds and cuts in the write itself.
    void setCutSlice(int lines);
    // Lines are still to be added or cut in slices.
    bool cutPending() const;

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

    // One turn's work of a view working in slices: the next slice of the appended text, else the
    // next slice of the cut.
    void cutSlice();
    // Adds the next slice of the appended text not shown yet (all of it when it alone outlasts
    // the bound: the view then takes its kept end in place of everything).
    void addSlice(Scroll scroll);

    int m_limit = 12500;
    int m_keep = 10000;
    int m_cut_slice = 0;
    // Where the kept lines start while a cut in slices is under way (else at the start).
    QTextCursor m_cut_end;
    QTimer m_cut_timer;
    // Appended text not shown yet, and where the view goes once it is; dropped when anything
    // else changes the text (a clear, a replacing write).
    QString m_pending;
    Scroll m_pending_scroll = Scroll::ToEnd;
    bool m_own_change = false;
};
