// The window's geometry: dialog units, Exit and Back, the text area and the items.
#include "layout.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

TEST(LayoutTest, DialogTemplateInPixels)
{
    EXPECT_EQ(DialogClientSize(), QSize(600, 450));
    EXPECT_EQ(DialogControlRect(DialogTemplate::kBack), QRect(300, 390, 126, 37));
    EXPECT_EQ(DialogControlRect(DialogTemplate::kExit), QRect(458, 392, 126, 37));
    EXPECT_EQ(DialogControlRect(DialogTemplate::kText), QRect(26, 60, 546, 83));
}

TEST(LayoutTest, ButtonsAtBottomRightOrLeft)
{
    const QSize button(126, 37);
    const ButtonPlacement right = PlaceButtons({600, 450}, {}, button, button, false);
    EXPECT_EQ(right.rcExit, QRect(454, 393, 126, 37));
    EXPECT_EQ(right.rcBack, QRect(323, 393, 126, 37)); // left of Exit, 5 pixels apart

    const ButtonPlacement left = PlaceButtons({600, 450}, {}, button, button, true);
    EXPECT_EQ(left.rcExit, QRect(20, 393, 126, 37));
    EXPECT_EQ(left.rcBack, QRect(151, 393, 126, 37)); // right of Exit

    // The outer edges include the frame: 3 pixels around, 22 of caption.
    const ButtonPlacement framed =
        PlaceButtons({800, 500}, QMargins(3, 22, 3, 3), QSize(100, 30), button, false);
    EXPECT_EQ(framed.rcExit, QRect(683, 453, 100, 30));
    EXPECT_EQ(framed.rcBack, QRect(552, 446, 126, 37));
    const ButtonPlacement framedLeft =
        PlaceButtons({800, 500}, QMargins(3, 22, 3, 3), QSize(100, 30), button, true);
    EXPECT_EQ(framedLeft.rcExit.left(), 17);
    EXPECT_EQ(framedLeft.rcBack.left(), -3 + 126 + 25);
}

TEST(LayoutTest, TextAreaNarrowedAndMovedDown)
{
    const QRect text(26, 60, 546, 83);
    EXPECT_EQ(PlaceTextArea(text, 0), QRect(46, 60, 506, 83));
    EXPECT_EQ(PlaceTextArea(text, 10), QRect(46, 70, 506, 73));
    EXPECT_EQ(PlaceTextArea(text, 20), QRect(46, 80, 506, 63));
}

std::vector<int> Heights(int nItems, int nHeight)
{
    return std::vector<int>(static_cast<std::size_t>(nItems), nHeight);
}

TEST(LayoutTest, ThreeItemsInOneColumnOverTheFreeHeight)
{
    // Text area bottom 143, Exit top 393: 250 pixels; row step 62, half height 15.
    const std::vector<QRect> rects = LayoutItems(QRect(46, 60, 506, 83), 393, Heights(3, 0));
    const std::vector<QRect> expected{QRect(46, 190, 486, 30), QRect(46, 252, 486, 30),
                                      QRect(46, 314, 486, 30)};
    EXPECT_EQ(rects, expected);
}

TEST(LayoutTest, SevenItemsInTwoColumnsSpacedForFive)
{
    // Column step 506 / 2 - 20 = 233; row step 250 / 6 = 41.
    const std::vector<QRect> rects = LayoutItems(QRect(46, 60, 506, 83), 393, Heights(7, 0));
    ASSERT_EQ(rects.size(), 7u);
    EXPECT_EQ(ItemColumnWidth(QRect(46, 60, 506, 83), 7), 233);
    const int centres[] = {184, 225, 266, 307, 348, 184, 225};
    for (int i = 0; i < 7; ++i) {
        const int column = i / 5;
        EXPECT_EQ(rects[i], QRect(46 + 233 * column, centres[i] - 15, 233, 30)) << i;
    }
}

TEST(LayoutTest, FifteenItemsAndNone)
{
    const std::vector<QRect> fifteen = LayoutItems(QRect(46, 60, 506, 83), 393, Heights(15, 0));
    ASSERT_EQ(fifteen.size(), 15u);
    EXPECT_EQ(fifteen[14].left(), 46 + (506 / 3 - 20) * 2);
    EXPECT_EQ(ItemColumnWidth(QRect(46, 60, 506, 83), 15), 506 / 3 - 20);
    EXPECT_EQ(fifteen[10].center().y(), fifteen[0].center().y());
    EXPECT_TRUE(LayoutItems(QRect(46, 60, 506, 83), 393, {}).empty());
}

// An item is never lower than its text needs: the spacing rule gives 0 to a
// few pixels between about 100 and 200 pixels of space (windows of about 300
// to 390 pixels) and a negative height below; where it gives more, it holds.
TEST(LayoutTest, ItemsAreAtLeastAsHighAsTheirText)
{
    const QRect text(46, 60, 506, 83); // bottom 143
    struct Case {
        int exitTop;
        int textHeight;
        int height; // of the first of two items
    };
    const Case cases[] = {
        {203, 18, 18}, // 60 pixels of space: the rule gives a negative height
        {243, 18, 18}, // 100 pixels: the rule gives 0
        {263, 18, 18}, // 120 pixels: the rule gives 4
        {333, 18, 18}, // 190 pixels: the rule gives 18
        {343, 18, 20}, // 200 pixels: the rule gives more
        {393, 18, 30}, //
        {393, 45, 45}, // a text of three lines
        {393, 19, 30}, //
    };
    for (const Case& c : cases) {
        const std::vector<QRect> rects = LayoutItems(text, c.exitTop, {c.textHeight, 0});
        ASSERT_EQ(rects.size(), 2u);
        const int centre = 143 + (c.exitTop - 143) / 3;
        EXPECT_EQ(rects[0].height(), c.height) << c.exitTop << " " << c.textHeight;
        EXPECT_LE(std::abs(rects[0].center().y() - centre), 1) << c.exitTop;
        EXPECT_EQ(rects[0].width(), 486);
        // Each item has its own minimum.
        EXPECT_GE(rects[1].height(), 0);
        EXPECT_EQ(rects[1].height(),
                  c.exitTop - 143 < 100 ? 0 : 2 * (((c.exitTop - 143) / 5 - 20) / 2));
    }
}

} // namespace
