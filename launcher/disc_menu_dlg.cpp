/*
 * Shows the disc menu as a fixed-size window. The constructor reads the CCD model. OnInitDialog
 * loads the MAIN page, sizes the window and places Exit and Back. ShowPage then rebuilds the text
 * and one button per item for every page shown. OnItem handles item clicks: it opens another page
 * through the model, or hands files and URLs to the shell and falls back to its Open with chooser.
 * The background picture is loaded on paint and cached by its path.
 */
#include "disc_menu_dlg.h"

#include "layout.h"

#include <QFontMetrics>
#include <QIcon>
#include <QPainter>

namespace
{

const QString kAppCaption = QStringLiteral("DiscMenu");
const QColor kItemHoverColor{230, 220, 90};

} // namespace

// Draws a disc, a ring with a hole a quarter of its size wide, at three sizes so the window
// manager can pick one.
QIcon DiscMenuIcon()
{
    QIcon icon;
    for (const int size : {16, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // The outline widths are 1, 2 and 3 pixels for the three sizes.
        painter.setPen(QPen(QColor(60, 60, 60), size / 16.0));
        painter.setBrush(QColor(200, 210, 225));
        // The half-pixel inset keeps the outline inside the pixmap.
        painter.drawEllipse(QRectF(0.5, 0.5, size - 1.0, size - 1.0));
        painter.setBrush(QColor(250, 250, 250));
        const qreal hole = size / 4.0;
        painter.drawEllipse(QRectF((size - hole) / 2, (size - hole) / 2, hole, hole));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

CDiscMenuDlg::CDiscMenuDlg(const QString& discDir, LANGID systemLanguage, CDiscMenuShell& shell,
                           QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      m_CD(discDir, systemLanguage), m_shell(shell), m_btnExit(new CButtonST(this)),
      m_btnBack(new CButtonST(this)), m_stcText(new CTransparentStatic2(this))
{
    setWindowTitle(kAppCaption);
    // The menu is laid out by its own left and right rules in every language;
    // only the message boxes follow a right-to-left language.
    setLayoutDirection(Qt::LeftToRight);
    // The template size holds until ArrangeControls applies the size from cdinfo.ini.
    setFixedSize(DialogClientSize());
    move(0, 0);

    m_btnExit->setText(QStringLiteral("Exit"));
    m_btnExit->setGeometry(DialogControlRect(DialogTemplate::kExit));
    m_btnBack->setText(QStringLiteral("Back"));
    m_btnBack->setGeometry(DialogControlRect(DialogTemplate::kBack));
    m_stcText->SetWindowText(QStringLiteral("Static"));
    m_stcText->setGeometry(DialogControlRect(DialogTemplate::kText));
    connect(m_btnExit, &QAbstractButton::clicked, this, [this] { OnExit(); });
    connect(m_btnBack, &QAbstractButton::clicked, this, [this] { OnBack(); });

    m_CD.LoadCDInfo();
    // Message boxes and the chooser speak the menu's language.
    m_translation.Install(m_CD.GetLanguageId());
    if (m_CD.GetShowLanguageCode()) {
        m_shell.MessageBox(nullptr, m_CD.GetSystemLanguageText(), kAppCaption, MessageKind::kOk);
    }
}

bool CDiscMenuDlg::OnInitDialog()
{
    setWindowIcon(DiscMenuIcon());
    // When cdinfo.ini is missing the dialog is never shown; the caller gets false.
    if (m_CD.GetErrorCode() == CCD::kErrorNoFile) {
        m_shell.MessageBox(this, QStringLiteral("\"cdinfo.ini\" didn't find."), kAppCaption,
                           MessageKind::kOk);
        return false;
    }
    m_CD.LoadPage(QStringLiteral("MAIN"), PageDirection::kFirstPage);
    ArrangeControls();
    ShowPage();
    return true;
}

void CDiscMenuDlg::ArrangeControls()
{
    // A zero or negative size from the file keeps the template size.
    if (m_CD.GetWidth() > 0 && m_CD.GetHeight() > 0) {
        setFixedSize(m_CD.GetWidth(), m_CD.GetHeight());
    }
    // The window manager draws the frame outside the client area and tells
    // its size only once the window is mapped (some never do), so the
    // buttons are placed against the client area.
    const ButtonPlacement placement = PlaceButtons(size(), QMargins(), m_btnExit->size(),
                                                   m_btnBack->size(), m_CD.GetButtonLeft() == 1);
    m_btnExit->setGeometry(placement.rcExit);
    m_btnBack->setGeometry(placement.rcBack);
    m_stcText->setGeometry(PlaceTextArea(m_stcText->geometry(), m_CD.GetLineTopOffset()));

    for (CButtonST* button : {m_btnExit, m_btnBack}) {
        button->setFont(MakeFont(m_CD.GetButtonFont()));
        button->DrawTransparent(true);
        button->SetAlign(CButtonST::Align::kCenter);
        button->SetTextColorNormal(m_CD.GetButtonColor());
        button->SetTextColorHover(m_CD.GetButtonColor());
    }
    m_stcText->setFont(MakeFont(m_CD.GetLineFont()));
    m_stcText->SetTextColor(m_CD.GetLineColor());
}

void CDiscMenuDlg::ShowPage()
{
    setWindowTitle(m_CD.GetCaption());
    // An empty Exit text keeps the button's earlier label.
    if (!m_CD.GetExitText().isEmpty()) {
        m_btnExit->setFont(MakeFont(m_CD.GetButtonFont()));
        m_btnExit->setText(m_CD.GetExitText());
    }
    // Back shows only when the current page was opened from another one.
    if (m_CD.HasPreviousPage()) {
        m_btnBack->setFont(MakeFont(m_CD.GetButtonFont()));
        m_btnBack->setText(m_CD.GetBackText());
        m_btnBack->show();
    } else {
        m_btnBack->hide();
    }
    m_stcText->setFont(MakeFont(m_CD.GetLineFont()));
    m_stcText->SetWindowText(JoinLines(m_CD.GetLines(), CCD::kMaxJoinedText));

    // The old buttons may be in the middle of delivering the click that led
    // here, so they go once control is back in the event loop.
    for (CButtonST* button : m_itemButtons) {
        button->hide();
        button->deleteLater();
    }
    m_itemButtons.clear();

    const std::vector<MENU_ITEM>& items = m_CD.GetCurrentPage().items;
    const QFont itemFont = MakeFont(m_CD.GetItemFont());
    // Item texts are measured at the column width so that wrapped texts get tall enough rows,
    // which are laid out from the text area and the Exit button's top edge.
    const int itemWidth = ItemColumnWidth(m_stcText->geometry(), static_cast<int>(items.size()));
    std::vector<int> textHeights;
    for (const MENU_ITEM& item : items) {
        textHeights.push_back(CButtonST::TextHeight(itemFont, item.szText, itemWidth));
    }
    const std::vector<QRect> rects =
        LayoutItems(m_stcText->geometry(), m_btnExit->geometry().top(), textHeights);
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto* button = new CButtonST(this);
        // The command counts from IDC_ITEM_FIRST and OnItem maps it back to the index; e.g. the
        // third item gets IDC_ITEM_FIRST + 2.
        const int command = IDC_ITEM_FIRST + static_cast<int>(i);
        button->setText(items[i].szText);
        button->setFont(itemFont);
        button->DrawTransparent(true);
        button->SetAlign(CButtonST::Align::kLeft);
        button->DrawBorder(false);
        button->SetTextColorHover(kItemHoverColor);
        button->SetTextColorNormal(m_CD.GetItemColor());
        button->setGeometry(rects[i]);
        connect(button, &QAbstractButton::clicked, this, [this, command] { OnItem(command); });
        button->show();
        m_itemButtons.push_back(button);
    }
    update();
}

void CDiscMenuDlg::OnExit()
{
    if (m_shell.MessageBox(this, m_CD.GetExitMessage(), m_CD.GetExitCaption(),
                           MessageKind::kQuestionYesNo)) {
        accept();
    }
}

void CDiscMenuDlg::OnBack()
{
    const PAGE_NODE& page = m_CD.GetCurrentPage();
    if (page.pPrevPage) {
        m_CD.LoadPage(page.pPrevPage->szPageName, PageDirection::kGoBack);
        ShowPage();
    }
}

void CDiscMenuDlg::OnItem(int nCommand)
{
    const std::vector<MENU_ITEM>& items = m_CD.GetCurrentPage().items;
    const int index = nCommand - IDC_ITEM_FIRST;
    // The index is checked against the current page, so an out-of-range command does nothing.
    if (nCommand > IDC_ITEM_LAST || index < 0 || index >= static_cast<int>(items.size())) {
        return;
    }
    // The item is copied so that its fields do not depend on the page staying current while
    // LoadPage runs.
    const MENU_ITEM item = items[static_cast<std::size_t>(index)];

    // The PDF warning is only advice: the item still opens after it is closed. The 0x20 flag picks
    // the second text even when 0x10 is set too.
    if ((item.dwType & (kItemCheckPdf | kItemCheckPdfSecond)) != 0 &&
        !m_shell.IsPdfViewerRegistered()) {
        const QString& text = (item.dwType & kItemCheckPdfSecond) != 0 ? m_CD.GetBMAcrobatMessage()
                                                                       : m_CD.GetAcrobatMessage();
        m_shell.MessageBox(this, text, m_CD.GetAcrobatCaption(), MessageKind::kQuestionOk);
    }

    const uint32_t action = item.dwType & kItemActionMask;
    if (action == kItemOpenPage) {
        m_CD.LoadPage(item.szTarget, PageDirection::kOpenPage);
        ShowPage();
        return;
    }
    if (action != kItemOpenDiscFile && action != kItemOpenAsWritten) {
        return;
    }
    const QString target = ResolveItemTarget(m_CD.GetDiscDir(), item);
    if (target.isEmpty()) {
        return;
    }
    const OpenResult result = m_shell.Open(this, target);
    if (result == OpenResult::kOpened) {
        return;
    }
    // A failed open falls back to the chooser only when no application claims the type or the
    // target contains ".PDF" in any case.
    if (result == OpenResult::kNoAssociation ||
        target.contains(QLatin1String(".PDF"), Qt::CaseInsensitive)) {
        m_shell.OpenWith(this, target);
    }
}

// The picture is reloaded only when the path changes. A file that does not load as BMP leaves a
// null pixmap, and nothing is drawn.
const QPixmap& CDiscMenuDlg::Background()
{
    const QString& path = m_CD.GetBackgroundPath();
    if (path != m_strBackgroundLoaded) {
        m_strBackgroundLoaded = path;
        m_background = QPixmap();
        if (!path.isEmpty()) {
            m_background.load(path, "BMP");
        }
    }
    return m_background;
}

void CDiscMenuDlg::paintEvent(QPaintEvent* /*event*/)
{
    const QPixmap& background = Background();
    if (!background.isNull()) {
        QPainter painter(this);
        // The picture is stretched over the whole client area.
        painter.drawPixmap(rect(), background);
    }
}
