/*
 * Paints a QAbstractButton by hand. It can fill with the palette's button colour, then draws
 * either a 2-pixel shade panel or, for a flat bordered button under the mouse or pressed, a
 * 1-pixel one. On top go word-wrapped mnemonic text, shifted one pixel while pressed, and a dotted
 * focus rectangle. Mouse enter, move and leave events keep m_bMouseOnButton current, which picks
 * the hover text colour. Each setter stores its value and schedules a repaint. Key presses and
 * mnemonic shortcuts set the window's WA_KeyboardFocusChange attribute, and the focus mark appears
 * only once that is set.
 */
#include "button_st.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QShortcutEvent>
#include <qdrawutil.h>

#include <algorithm>

namespace
{

// Word-wrapped; "&" underlines the next letter, "&&" shows one "&".
constexpr int kTextFlags = Qt::TextWordWrap | Qt::TextShowMnemonic;

} // namespace

CButtonST::CButtonST(QWidget* parent) : QAbstractButton(parent)
{
    // With tracking on, mouseMoveEvent arrives even with no mouse button held, so the hover state
    // follows the pointer.
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

void CButtonST::DrawTransparent(bool bTransparent)
{
    m_bDrawTransparent = bTransparent;
    update();
}

void CButtonST::SetFlat(bool bFlat)
{
    m_bIsFlat = bFlat;
    update();
}

void CButtonST::DrawBorder(bool bBorder)
{
    m_bDrawBorder = bBorder;
    update();
}

void CButtonST::SetAlign(Align align)
{
    m_align = align;
    update();
}

void CButtonST::SetTextColorNormal(const QColor& color)
{
    m_crTextNormal = color;
    update();
}

void CButtonST::SetTextColorHover(const QColor& color)
{
    m_crTextHover = color;
    update();
}

int CButtonST::TextHeight(const QFont& font, const QString& text, int width)
{
    const QFontMetrics metrics(font);
    // The box is 2^20 pixels tall, so wrapped text is never clipped, and the width is at least 1,
    // so a zero or negative width still measures. With a 16-pixel line and text that fits one
    // line, the result is 16 + 1 = 17.
    const QRect bounds = metrics.boundingRect(QRect(0, 0, std::max(width, 1), 1 << 20),
                                              kTextFlags | Qt::AlignLeft | Qt::AlignTop, text);
    return std::max(bounds.height(), metrics.height()) + 1;
}

bool CButtonST::IsFocusMarkShown() const
{
    return hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

QColor CButtonST::GetCurrentTextColor() const
{
    return (m_bMouseOnButton || isDown()) ? m_crTextHover : m_crTextNormal;
}

void CButtonST::SetMouseOnButton(bool bOn)
{
    // Repainting only on a change keeps repeated moves inside the button from causing repaints.
    if (m_bMouseOnButton != bOn) {
        m_bMouseOnButton = bOn;
        update();
    }
}

void CButtonST::enterEvent(QEnterEvent* event)
{
    SetMouseOnButton(true);
    QAbstractButton::enterEvent(event);
}

void CButtonST::mouseMoveEvent(QMouseEvent* event)
{
    // While the button is held and dragged outside, moves keep arriving; the rect test drops the
    // hover colour once the pointer is out.
    SetMouseOnButton(rect().contains(event->position().toPoint()));
    QAbstractButton::mouseMoveEvent(event);
}

void CButtonST::leaveEvent(QEvent* event)
{
    SetMouseOnButton(false);
    QAbstractButton::leaveEvent(event);
}

void CButtonST::changeEvent(QEvent* event)
{
    // Disabling drops the hover state, so a re-enabled button draws its normal colour until the
    // mouse enters or moves again. Every change event (font, palette, enabled) repaints.
    if (event->type() == QEvent::EnabledChange && !isEnabled()) {
        m_bMouseOnButton = false;
    }
    update();
    QAbstractButton::changeEvent(event);
}

void CButtonST::keyPressEvent(QKeyEvent* event)
{
    // A key used on the button (Space) shows where the focus is.
    if (!window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        window()->setAttribute(Qt::WA_KeyboardFocusChange);
        update();
    }
    QAbstractButton::keyPressEvent(event);
}

bool CButtonST::event(QEvent* event)
{
    // The mnemonic clicks at once, as a dialog's Alt shortcut does; an
    // ambiguous one only moves the focus (the base class does that).
    if (event->type() == QEvent::Shortcut && isEnabled() &&
        !static_cast<QShortcutEvent*>(event)->isAmbiguous()) {
        // Focus is taken only when the policy allows it; the click happens either way.
        if (focusPolicy() != Qt::NoFocus) {
            setFocus(Qt::ShortcutFocusReason);
        }
        // Setting the attribute is what makes IsFocusMarkShown true after a mnemonic.
        window()->setAttribute(Qt::WA_KeyboardFocusChange);
        // Returning true after click() keeps the base class's own shortcut handling from also
        // running.
        click();
        return true;
    }
    return QAbstractButton::event(event);
}

void CButtonST::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    // Text alignment follows this widget's direction, not the application's.
    painter.setLayoutDirection(layoutDirection());
    const bool pressed = isDown();
    // When transparent, nothing is filled and the parent's background shows under the text.
    if (!m_bDrawTransparent) {
        painter.fillRect(rect(), palette().button());
    }
    // A button that is not flat always gets the 2-pixel panel. A flat one gets a 1-pixel panel
    // only when the border is on and it is pressed or hovered; otherwise only the text is drawn.
    if (!m_bIsFlat) {
        qDrawShadePanel(&painter, rect(), palette(), pressed, 2);
    } else if (m_bDrawBorder && (pressed || m_bMouseOnButton)) {
        qDrawShadePanel(&painter, rect(), palette(), pressed, 1);
    }

    QRect textRect = rect();
    if (pressed) {
        textRect.translate(1, 1);
    }
    // Left alignment is also top-aligned, while kCenter centres both ways.
    const int flags =
        kTextFlags | (m_align == Align::kCenter ? Qt::AlignCenter : (Qt::AlignLeft | Qt::AlignTop));
    // A disabled button ignores both configured colours and uses the palette's disabled
    // WindowText.
    const QColor textColor = isEnabled()
                                 ? GetCurrentTextColor()
                                 : palette().color(QPalette::Disabled, QPalette::WindowText);
    painter.setFont(font());
    painter.setPen(textColor);
    painter.drawText(textRect, flags, text());

    if (IsFocusMarkShown()) {
        // Dotted, in the text's colour, which the page's picture lets be read;
        // inside the border of a button that draws one.
        QPen pen(textColor, 0, Qt::DotLine);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        const int inset = m_bDrawBorder ? 3 : 0;
        // A stroked QRect covers one pixel beyond its width, hence the extra -1. On a 100x30
        // bordered button the mark runs from pixel 3 to 96 across and 3 to 26 down, which leaves
        // three pixels on each side for the border.
        painter.drawRect(rect().adjusted(inset, inset, -1 - inset, -1 - inset));
    }
}
