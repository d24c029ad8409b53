// The bounded output view: what it keeps of appended and replacing writes, and where it scrolls.
#include "BoundedOutputView.h"
#include "TextView.h"
#include "guiapp.h"

#include <QElapsedTimer>
#include <QScrollBar>

#include <gtest/gtest.h>

namespace
{
// Lines "from" .. "from + count - 1", each ended.
QString numbered(int from, int count, const char *end = "\n")
{
    QString text;
    for (int i = from; i < from + count; ++i)
        text += QString::number(i) + QLatin1String(end);
    return text;
}

// Lets the event loop run the view's cut in slices to its end (false if it never ends).
bool cutDone(const BoundedOutputView &view)
{
    QElapsedTimer since;
    since.start();
    while (view.cutPending() && since.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return !view.cutPending();
}

constexpr int kLimit = 10;
constexpr int kKeep = 6;

TEST(BoundedOutputView, KeepsTheNewestLines)
{
    guiApp();
    struct Case {
        const char *what;
        bool replaceFirst; // the first write replaces, the others append
        QStringList writes;
        QString expect;
    } cases[] = {
        {"at the bound it stays whole", false, {numbered(0, 10)}, numbered(0, 10)},
        {"one past the bound leaves the newest kept lines",
         false,
         {numbered(0, 10), numbered(10, 1)},
         numbered(5, 6)},
        {"appends in pieces continue their lines",
         false,
         {"fir", "st\nsec", "ond\n", "thi"},
         "first\nsecond\nthi"},
        {"an unended last line counts as a line",
         false,
         {numbered(0, 10), "x"},
         numbered(5, 5) + "x"},
        {"a chunk bigger than the bound keeps its end alone",
         false,
         {numbered(0, 3), numbered(3, 25)},
         numbered(22, 6)},
        {"a big chunk after an unended line first completes it",
         false,
         {"head", numbered(0, 25)},
         numbered(19, 6)},
        {"a big chunk of CR LF lines is cut by lines too",
         false,
         {numbered(0, 25, "\r\n")},
         numbered(19, 6)},
        {"a chunk that fits beside the kept lines pushes out the oldest",
         false,
         {numbered(0, 8), numbered(8, 5)},
         numbered(7, 6)},
        {"a replacing text over the bound keeps its end", true, {numbered(0, 25)}, numbered(19, 6)},
        {"a replacing text drops what was there", true, {numbered(0, 3)}, numbered(0, 3)},
        {"a replacement then appends", true, {numbered(0, 9), numbered(9, 2)}, numbered(5, 6)},
        {"empty writes change nothing", false, {numbered(0, 4), QString(), ""}, numbered(0, 4)},
        {"after a cut the bound counts the kept lines only",
         false,
         {numbered(0, 10), numbered(10, 1), numbered(11, 4)},
         numbered(5, 10)},
        {"a second overflow right after a cut cuts again",
         false,
         {numbered(0, 10), numbered(10, 1), numbered(11, 5)},
         numbered(10, 6)},
    };
    // Cut in the write, or in slices of two lines on later turns of the event loop: the same
    // lines are left in the end.
    for (const int slice : {0, 2}) {
        for (const Case &c : cases) {
            BoundedOutputView view;
            view.setBounds(kLimit, kKeep);
            view.setCutSlice(slice);
            if (c.replaceFirst)
                view.appendText(QStringLiteral("what was there before\n"));
            for (qsizetype i = 0; i < c.writes.size(); ++i) {
                if (i == 0 && c.replaceFirst)
                    view.replaceText(c.writes[i]);
                else
                    view.appendText(c.writes[i]);
            }
            ASSERT_TRUE(cutDone(view)) << c.what;
            EXPECT_EQ(view.toPlainText(), c.expect) << c.what << " slice " << slice;
            EXPECT_LE(lineCount(&view), kLimit) << c.what;
        }
    }
}

TEST(BoundedOutputView, CutInSlicesSparesTextWrittenAfterAClear)
{
    guiApp();
    BoundedOutputView view;
    view.setBounds(kLimit, kKeep);
    view.setCutSlice(2);
    view.appendText(numbered(0, 8));
    view.appendText(numbered(8, 5));
    ASSERT_TRUE(view.cutPending());
    view.clear();
    view.appendText(numbered(100, 3));
    ASSERT_TRUE(cutDone(view));
    EXPECT_EQ(view.toPlainText(), numbered(100, 3));
}

// A long appended text is laid out a slice of lines per turn of the event loop, in order after
// what came before; a replacing write takes the place of what was still to come.
TEST(BoundedOutputView, LongAppendsGoInASliceATurn)
{
    guiApp();
    BoundedOutputView view;
    view.setBounds(kLimit, kKeep);
    view.setCutSlice(2);
    view.appendText(numbered(0, 5));
    EXPECT_EQ(view.toPlainText(), numbered(0, 2));
    view.appendText(numbered(5, 3));
    ASSERT_TRUE(cutDone(view));
    EXPECT_EQ(view.toPlainText(), numbered(0, 8));
    view.appendText(numbered(8, 5));
    view.replaceText(QStringLiteral("only this\n"));
    ASSERT_TRUE(cutDone(view));
    EXPECT_EQ(view.toPlainText(), QStringLiteral("only this\n"));
}

TEST(BoundedOutputView, LastLinesOfABatch)
{
    const struct {
        QString text;
        int keep;
        QString expect;
    } cases[] = {
        {numbered(0, 5), 5, numbered(0, 5)},
        {numbered(0, 8), 5, numbered(3, 5)},
        {numbered(0, 8) + "tail", 5, numbered(4, 4) + "tail"},
        {QString(), 5, QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(BoundedOutputView::lastLines(c.text, c.keep), c.expect)
            << c.text.left(20).toStdString();
}

TEST(BoundedOutputView, ScrollsAsAsked)
{
    guiApp();
    BoundedOutputView view;
    view.setBounds(500, 300);
    view.resize(400, 200);
    view.show();
    QScrollBar *bar = view.verticalScrollBar();

    view.replaceText(numbered(0, 200), BoundedOutputView::Scroll::ToEnd);
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    view.appendText(numbered(200, 10), BoundedOutputView::Scroll::ToStart);
    EXPECT_EQ(bar->value(), 0);
    // From the start a following view goes to the last line; from the middle it stays.
    view.appendText(numbered(210, 10), BoundedOutputView::Scroll::Follow);
    EXPECT_EQ(bar->value(), bar->maximum());
    bar->setValue(bar->maximum() / 2);
    const int middle = bar->value();
    view.appendText(numbered(220, 10), BoundedOutputView::Scroll::Follow);
    EXPECT_EQ(bar->value(), middle);
    // A cut below the bound leaves the view at the last line when it was asked to go there.
    view.appendText(numbered(230, 400), BoundedOutputView::Scroll::ToEnd);
    EXPECT_EQ(lineCount(&view), 300);
    EXPECT_EQ(bar->value(), bar->maximum());
}
} // namespace
