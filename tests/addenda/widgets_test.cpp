// Addenda's Qt helpers on the offscreen platform: text views, controls, the list editor,
// colours, images and geometry.
#include "Colours.h"
#include "Controls.h"
#include "Geometry.h"
#include "ListEditor.h"
#include "TextDrawing.h"
#include "TextView.h"
#include "guiapp.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStandardItemModel>
#include <QTableView>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

TEST(TextView, AppendAndCountLines)
{
    guiApp();
    QPlainTextEdit view;
    makeOutputView(&view);
    EXPECT_TRUE(view.isReadOnly());
    EXPECT_EQ(lineCount(&view), 0);
    append(&view, QStringLiteral("one\ntwo"));
    append(&view, QStringLiteral(" more\nthree\n"));
    EXPECT_EQ(view.toPlainText(), QStringLiteral("one\ntwo more\nthree\n"));
    EXPECT_EQ(lineCount(&view), 3);
    append(nullptr, QStringLiteral("x")); // harmless
}

TEST(Controls, ChecksMenusCombos)
{
    guiApp();
    QCheckBox box;
    setBoolValue(&box, true);
    EXPECT_TRUE(boolValue(&box));
    QMenu menu;
    QAction *a = menu.addAction(QStringLiteral("a"));
    menu.addAction(QStringLiteral("b"));
    QAction *c = menu.addAction(QStringLiteral("c"));
    EXPECT_EQ(indexOfCheckedItem(&menu), -1);
    checkItem(&menu, 2);
    EXPECT_EQ(indexOfCheckedItem(&menu), 2);
    EXPECT_TRUE(checked(c));
    toggle(a);
    EXPECT_TRUE(checked(a));
    QComboBox combo;
    combo.setEditable(true);
    setItems(&combo, {QStringLiteral("x"), QStringLiteral("y")});
    EXPECT_EQ(items(&combo), (QStringList{QStringLiteral("x"), QStringLiteral("y")}));
}

TEST(ListEditor, EditsAndReturnsTheList)
{
    guiApp();
    ListEditor editor;
    editor.wakeup();
    editor.setLabel(QStringLiteral("Hosts"));
    editor.addItems({QStringLiteral(" a "), QString(), QStringLiteral("b"), QStringLiteral("c")});
    editor.list()->setCurrentRow(3);
    editor.moveSelected(-1);
    editor.list()->setCurrentRow(0);
    editor.removeSelected();
    EXPECT_EQ(editor.getItems(), (QStringList{QStringLiteral("c"), QStringLiteral("b")}));
}

TEST(Colours, AdjustContrastPacking)
{
    guiApp();
    const QColor base(200, 100, 50, 255);
    EXPECT_EQ(adjustColourAndAlpha(base, 1.0).rgba(), base.rgba());
    const QColor half = adjustColourAndAlpha(base, 0.5);
    EXPECT_NEAR(half.alphaF(), 0.5, 0.01);
    EXPECT_NEAR(half.valueF(), base.valueF() * 0.5, 0.01);
    EXPECT_EQ(adjustColourAndAlpha(base, 7.0).rgba(), base.rgba()); // clamped
    EXPECT_EQ(adjustColourAndAlpha(base, -1.0).alpha(), 0);
    EXPECT_EQ(adjustColourAndAlpha(base, std::nan("")).rgba(), base.rgba());
    EXPECT_EQ(bestContrast(Qt::white), QColor(Qt::black));
    EXPECT_EQ(bestContrast(QColor(0, 0, 80)), QColor(Qt::white));
    EXPECT_EQ(colorValue(QColor(1, 2, 3, 4)), 0x04010203u);
    EXPECT_EQ(colorFromValue(0x04010203u), QColor(1, 2, 3, 4));
}

TEST(Images, CropSubImageAverage)
{
    guiApp();
    QImage img(20, 10, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    img.setPixel(5, 2, qRgba(255, 0, 0, 255));
    img.setPixel(9, 6, qRgba(0, 0, 255, 255));
    const QImage cropped = cropAlpha(img);
    EXPECT_EQ(cropped.size(), QSize(5, 5));
    QImage clear(4, 4, QImage::Format_ARGB32);
    clear.fill(Qt::transparent);
    EXPECT_TRUE(cropAlpha(clear).isNull());
    EXPECT_TRUE(cropAlpha(QImage()).isNull());

    const QImage part = subImage(img, QRect(15, 5, 100, 100), 0.5);
    EXPECT_EQ(part.size(), QSize(5, 5)); // clipped to the image
    EXPECT_TRUE(subImage(img, QRect(30, 30, 5, 5)).isNull());

    QImage grey(64, 64, QImage::Format_ARGB32);
    grey.fill(QColor(100, 150, 200));
    EXPECT_EQ(fastAverageColor(grey), QColor(100, 150, 200));
    EXPECT_EQ(fastAverageColor(QImage()).alpha(), 0);
}

TEST(Geometry, CornersInTheYUpConvention)
{
    const QRectF r(10, 20, 30, 40);
    EXPECT_EQ(centre(r), QPointF(25, 40));
    EXPECT_EQ(topRight(r), QPointF(40, 60));
    EXPECT_EQ(botRight(r), QPointF(40, 20));
    EXPECT_EQ(botLeft(r), QPointF(10, 20));
}

TEST(Drawing, AntialiasRestoresAndTextImages)
{
    guiApp();
    QImage img(10, 10, QImage::Format_ARGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    bool inside = true;
    Antialias(p, false, [&] { inside = p.testRenderHint(QPainter::Antialiasing); });
    EXPECT_FALSE(inside);
    EXPECT_TRUE(p.testRenderHint(QPainter::Antialiasing));
    fill(p, QRectF(0, 0, 10, 10), Qt::red);
    p.end();
    EXPECT_EQ(img.pixelColor(5, 5), QColor(Qt::red));

    const QSizeF size = textSize(QStringLiteral("Pathlark"), 128);
    EXPECT_GT(size.width(), 100);
    EXPECT_GT(size.height(), 50);
    const QImage text = textImage(QStringLiteral("Pathlark"), QRectF(QPointF(0, 0), size), 128);
    EXPECT_EQ(text.size(), size.toSize());
    EXPECT_FALSE(cropAlpha(text).isNull()); // something was drawn
    EXPECT_TRUE(textImage(QStringLiteral("x"), QRectF(0, 0, -1, 5)).isNull());
}

TEST(Controls, SelectRowOfATable)
{
    guiApp();
    QStandardItemModel model(5, 2);
    QTableView table;
    table.setModel(&model);
    selectRow(&table, 3);
    ASSERT_EQ(table.selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(table.selectionModel()->selectedRows().first().row(), 3);
    selectRow(&table, 9);
    EXPECT_TRUE(table.selectionModel()->selectedRows().isEmpty());
    selectRow(nullptr, 0);
}
