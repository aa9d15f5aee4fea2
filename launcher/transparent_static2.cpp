/*
 * A text control that paints nothing but its text, word-wrapped from the top left in its own font,
 * colour and layout direction, so the parent's drawing shows around it. The setters store the
 * value and schedule a repaint, and mouse events pass through to what lies underneath.
 */
#include "transparent_static2.h"

#include <QPainter>

CTransparentStatic2::CTransparentStatic2(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void CTransparentStatic2::SetWindowText(const QString& text)
{
    m_strText = text;
    update();
}

void CTransparentStatic2::SetTextColor(const QColor& color)
{
    m_crText = color;
    update();
}

void CTransparentStatic2::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    painter.setLayoutDirection(layoutDirection());
    painter.setFont(font());
    painter.setPen(m_crText);
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap | Qt::TextExpandTabs,
                     m_strText);
}
