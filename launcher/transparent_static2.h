// CTransparentStatic2: a text control that draws its text over its parent's
// background without erasing anything.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

class CTransparentStatic2 : public QWidget
{
public:
    explicit CTransparentStatic2(QWidget* parent = nullptr);

    void SetWindowText(const QString& text);
    const QString& GetWindowText() const { return m_strText; }
    void SetTextColor(const QColor& color);
    QColor GetTextColor() const { return m_crText; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_strText;
    QColor m_crText{Qt::black};
};
