/*
 * Turns the dialog template's dialog units into pixels and places the window's controls. Exit and
 * Back go against the outer frame, the text area inside its template rectangle, and the items in
 * columns of five below the text. Every function is a pure calculation on the values passed in,
 * and LayoutItems takes its column step from ItemColumnWidth, so both agree on the column count.
 */
#include "layout.h"

#include <algorithm>
#include <cstdlib>

namespace
{

// a * b / c (c > 0) rounded to the nearest integer, halves away from zero.
int MulDiv(int a, int b, int c)
{
    // The product is formed in 64 bits, so a * b cannot overflow int. Rounding works on the
    // magnitude and then restores the sign, so 102/4 gives 26 and -102/4 gives -26.
    const long long product = static_cast<long long>(a) * b;
    const long long quotient = (std::llabs(product) + c / 2) / c;
    return static_cast<int>(product < 0 ? -quotient : quotient);
}

constexpr int kBaseUnitX = 6;
constexpr int kBaseUnitY = 13;

} // namespace

QRect MapDialogRect(int x, int y, int cx, int cy)
{
    // Edges are converted, not sizes. The text rectangle {17, 37, 364, 51} has left 25.5 -> 26 and
    // right 571.5 -> 572, so it is 546 pixels wide; its top is 60 and bottom 143, so it is 83
    // high.
    const int left = MulDiv(x, kBaseUnitX, 4);
    const int top = MulDiv(y, kBaseUnitY, 8);
    const int right = MulDiv(x + cx, kBaseUnitX, 4);
    const int bottom = MulDiv(y + cy, kBaseUnitY, 8);
    return QRect(left, top, right - left, bottom - top);
}

QSize DialogClientSize()
{
    return MapDialogRect(0, 0, DialogTemplate::kWidth, DialogTemplate::kHeight).size();
}

QRect DialogControlRect(const QRect& dialogUnits)
{
    return MapDialogRect(dialogUnits.x(), dialogUnits.y(), dialogUnits.width(),
                         dialogUnits.height());
}

ButtonPlacement PlaceButtons(const QSize& client, const QMargins& frame, const QSize& exitSize,
                             const QSize& backSize, bool bButtonLeft)
{
    // The outer rectangle in client coordinates; right and bottom are
    // exclusive, as in a Windows RECT.
    const int outerLeft = -frame.left();
    const int outerRight = client.width() + frame.right();
    const int outerBottom = client.height() + frame.bottom();

    ButtonPlacement placement;
    const int exitLeft = bButtonLeft ? outerLeft + 20 : outerRight - 20 - exitSize.width();
    placement.rcExit = QRect(QPoint(exitLeft, outerBottom - 20 - exitSize.height()), exitSize);
    // When the buttons are on the right, Back ends at outerRight - exit - 25, which is 5 pixels
    // left of Exit's left edge at outerRight - 20 - exit.
    const int backLeft = bButtonLeft ? outerLeft + backSize.width() + 25
                                     : outerRight - exitSize.width() - backSize.width() - 25;
    placement.rcBack = QRect(QPoint(backLeft, outerBottom - 20 - backSize.height()), backSize);
    return placement;
}

QRect PlaceTextArea(const QRect& rcText, int nLineTopOffset)
{
    const int offset = std::clamp(nLineTopOffset, 0, 20);
    const int left = rcText.x() + 20;
    const int right = rcText.x() + rcText.width() - 20;
    const int top = rcText.y() + offset;
    const int bottom = rcText.y() + rcText.height();
    return QRect(left, top, right - left, bottom - top);
}

int ItemColumnWidth(const QRect& rcText, int nItems)
{
    // This is the ceiling of nItems / 5: 7 items make 2 columns, so a 546-pixel text area gives
    // 546 / 2 - 20 = 253. Zero or negative counts are treated as one column.
    const int columns = nItems > 0 ? (nItems + 4) / 5 : 1;
    return rcText.width() / columns - 20;
}

std::vector<QRect> LayoutItems(const QRect& rcText, int nExitTop,
                               const std::vector<int>& minHeights)
{
    std::vector<QRect> rects;
    const int nItems = static_cast<int>(minHeights.size());
    if (nItems == 0) {
        return rects;
    }
    const int textBottom = rcText.y() + rcText.height();
    const int space = nExitTop - textBottom;
    // Fewer than five items use only that many rows, spread over the whole space. For example, 3
    // items and 200 pixels give rowStep 50 and centres 50, 100 and 150 pixels below the text.
    const int rows = std::min(nItems, 5);
    const int columnStep = ItemColumnWidth(rcText, nItems);
    const int rowStep = space / (rows + 1);
    // The spacing rule gives small windows (about 300 to 390 pixels high)
    // items of a few pixels or none at all, under 100 pixels of space a
    // negative height: an item never gets less than its text needs.
    const int ruleHeight = space < 100 ? 0 : 2 * ((space / 5 - 20) / 2);
    for (int i = 0; i < nItems; ++i) {
        // A column fills top to bottom before the next one begins: with 7 items, items 5 and 6 go
        // to column 1, rows 0 and 1.
        const int column = i / 5;
        const int left = rcText.x() + columnStep * column;
        const int centre = textBottom + rowStep * (i % rows + 1);
        // The rule height is always even (300 pixels of space give 2 * ((60 - 20) / 2) = 40), so
        // it sits exactly on its centre. A taller minimum height replaces it.
        const int height = std::max(ruleHeight, minHeights[static_cast<std::size_t>(i)]);
        rects.emplace_back(left, centre - height / 2, columnStep, height);
    }
    return rects;
}
