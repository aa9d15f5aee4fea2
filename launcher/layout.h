// Geometry of the launcher window: the dialog template in dialog units and
// the placement rules for the buttons, the text area and the items.
#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

#include <vector>

// Dialog units of the window's 8-point dialog font: 4 horizontal units are 6
// pixels, 8 vertical units are 13 pixels. Like Windows, the rectangle's edges
// are converted (rounded to the nearest pixel), not its size.
QRect MapDialogRect(int x, int y, int cx, int cy);

// The dialog template.
namespace DialogTemplate
{
inline constexpr int kWidth = 400;
inline constexpr int kHeight = 277;
inline const QRect kBack{200, 240, 84, 23};
inline const QRect kExit{305, 241, 84, 23};
inline const QRect kText{17, 37, 364, 51};
} // namespace DialogTemplate

QSize DialogClientSize();
QRect DialogControlRect(const QRect& dialogUnits);

struct ButtonPlacement {
    QRect rcExit;
    QRect rcBack;
};

// Exit and Back keep their sizes and sit 20 pixels inside the window's outer
// edges (the client area grown by the frame): with bButtonLeft at the bottom
// left, Exit first; otherwise at the bottom right, Back to the left of Exit.
ButtonPlacement PlaceButtons(const QSize& client, const QMargins& frame, const QSize& exitSize,
                             const QSize& backSize, bool bButtonLeft);

// The text area: 20 pixels narrower on each side, its top moved down by
// nLineTopOffset (0..20), its bottom kept.
QRect PlaceTextArea(const QRect& rcText, int nLineTopOffset);

// The width of an item on a page of nItems items: the text area's width shared
// by the columns of five, less 20 pixels.
int ItemColumnWidth(const QRect& rcText, int nItems);

// The items under the text area, in columns of five from the left of the text
// area, rows spread over the space down to the top of Exit, one item for each
// entry of minHeights. An item is as high as the spacing rule makes it (a fifth
// of that space less 20 pixels, from 100 pixels of space on) but never less
// than its entry of minHeights (the height its text needs), centred on its row.
std::vector<QRect> LayoutItems(const QRect& rcText, int nExitTop,
                               const std::vector<int>& minHeights);
