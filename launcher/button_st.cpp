#include "button_st.h"

#include <QEnterEvent>
#include <QPainter>
#include <qdrawutil.h>

CButtonST::CButtonST(QWidget* parent) : QAbstractButton(parent)
{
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

QColor CButtonST::GetCurrentTextColor() const
{
    return (m_bMouseOnButton || isDown()) ? m_crTextHover : m_crTextNormal;
}

void CButtonST::SetMouseOnButton(bool bOn)
{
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
    if (event->type() == QEvent::EnabledChange && !isEnabled()) {
        m_bMouseOnButton = false;
    }
    update();
    QAbstractButton::changeEvent(event);
}

void CButtonST::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    const bool pressed = isDown();
    if (!m_bDrawTransparent) {
        painter.fillRect(rect(), palette().button());
    }
    if (!m_bIsFlat) {
        qDrawShadePanel(&painter, rect(), palette(), pressed, 2);
    } else if (m_bDrawBorder && (pressed || m_bMouseOnButton)) {
        qDrawShadePanel(&painter, rect(), palette(), pressed, 1);
    }

    QRect textRect = rect();
    if (pressed) {
        textRect.translate(1, 1);
    }
    const int flags =
        Qt::TextWordWrap |
        (m_align == Align::kCenter ? Qt::AlignCenter : (Qt::AlignLeft | Qt::AlignTop));
    painter.setFont(font());
    painter.setPen(isEnabled() ? GetCurrentTextColor()
                               : palette().color(QPalette::Disabled, QPalette::WindowText));
    painter.drawText(textRect, flags, text());
}
