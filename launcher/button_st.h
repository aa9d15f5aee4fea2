// CButtonST: a flat owner-drawn button that draws itself over its parent's
// background and shows its text in a second colour while the mouse is over it
// or while it is pressed. "&" in its text marks the mnemonic: the letter after
// it is underlined and Alt with that letter clicks the button ("&&" shows one
// "&"). Once the keyboard moves the focus, the focused button shows a dotted
// focus mark in its text colour.
#pragma once

#include <QAbstractButton>
#include <QColor>

class CButtonST : public QAbstractButton
{
public:
    enum class Align { kCenter, kLeft };

    explicit CButtonST(QWidget* parent = nullptr);

    // Transparent: the parent's background shows through; otherwise the
    // button fills itself with the palette's button colour.
    void DrawTransparent(bool bTransparent);
    void SetFlat(bool bFlat);
    // Thin raised border while the mouse is over the button, sunken while pressed.
    void DrawBorder(bool bBorder);
    void SetAlign(Align align);
    void SetTextColorNormal(const QColor& color);
    void SetTextColorHover(const QColor& color);

    // The height that text needs in font when it is word-wrapped to width
    // pixels (at least one line), with the pixel a pressed button moves it by.
    static int TextHeight(const QFont& font, const QString& text, int width);

    // True while the focus mark is drawn: the button has the focus and the
    // keyboard has moved focus in its window (Tab, a mnemonic).
    bool IsFocusMarkShown() const;

    bool IsMouseOnButton() const { return m_bMouseOnButton; }
    bool IsDrawTransparent() const { return m_bDrawTransparent; }
    bool IsDrawBorder() const { return m_bDrawBorder; }
    Align GetAlign() const { return m_align; }
    // The colour the text is drawn in now.
    QColor GetCurrentTextColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

private:
    void SetMouseOnButton(bool bOn);

    bool m_bDrawTransparent = false;
    bool m_bIsFlat = true;
    bool m_bDrawBorder = true;
    Align m_align = Align::kCenter;
    QColor m_crTextNormal{Qt::black};
    QColor m_crTextHover{Qt::black};
    bool m_bMouseOnButton = false;
};
