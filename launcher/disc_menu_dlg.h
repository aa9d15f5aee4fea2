// CDiscMenuDlg: the launcher window. It shows the current page of the model
// (background picture, caption, text lines, item buttons, Exit and Back) and
// carries out the items' actions.
#pragma once

#include "button_st.h"
#include "cd.h"
#include "disc_menu_shell.h"
#include "menu_translation.h"
#include "transparent_static2.h"

#include <QDialog>
#include <QPixmap>

#include <vector>

class CDiscMenuDlg : public QDialog
{
public:
    static constexpr int IDC_EXIT = 1000;
    static constexpr int IDC_BACK = 1001;
    static constexpr int IDC_TEXT = 1002;
    static constexpr int IDC_ITEM_FIRST = 2001;
    static constexpr int IDC_ITEM_LAST = 2050;

    // Builds the controls and reads cdinfo.ini of discDir.
    CDiscMenuDlg(const QString& discDir, LANGID systemLanguage, CDiscMenuShell& shell,
                 QWidget* parent = nullptr);

    // Shows the first page; false (after telling the user) when cdinfo.ini
    // is missing, and the window is not to be shown.
    bool OnInitDialog();

    // Commands of the controls.
    void OnExit();
    void OnBack();
    void OnItem(int nCommand);

    const CCD& GetModel() const { return m_CD; }
    CButtonST& GetExitButton() { return *m_btnExit; }
    CButtonST& GetBackButton() { return *m_btnBack; }
    CTransparentStatic2& GetTextArea() { return *m_stcText; }
    const std::vector<CButtonST*>& GetItemButtons() const { return m_itemButtons; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void ArrangeControls();
    void ShowPage();
    const QPixmap& Background();

    CCD m_CD;
    CMenuTranslation m_translation; // the menu's language, while the window lives
    CDiscMenuShell& m_shell;
    CButtonST* m_btnExit;                  // owned by this window
    CButtonST* m_btnBack;                  // owned by this window
    CTransparentStatic2* m_stcText;        // owned by this window
    std::vector<CButtonST*> m_itemButtons; // owned by this window
    QString m_strBackgroundLoaded;
    QPixmap m_background;
};

// The window's icon, drawn in code.
QIcon DiscMenuIcon();
