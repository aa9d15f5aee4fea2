// The launcher window driven like a user would, on the offscreen platform,
// with the desktop replaced by a recording stand-in.
#include "disc_menu_dlg.h"

#include "launcher_test_util.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <deque>

namespace
{

using launchertest::DiscDir;

class FakeShell : public CDiscMenuShell
{
public:
    struct Message {
        QString text;
        QString caption;
        MessageKind kind;
    };

    bool MessageBox(QWidget* /*owner*/, const QString& text, const QString& caption,
                    MessageKind kind) override
    {
        messages.push_back({text, caption, kind});
        return answer;
    }
    bool IsPdfViewerRegistered() override
    {
        ++pdfChecks;
        return pdfViewer;
    }
    OpenResult Open(QWidget* /*owner*/, const QString& target) override
    {
        opened.push_back(target);
        return openResult;
    }
    void OpenWith(QWidget* /*owner*/, const QString& path) override { openedWith.push_back(path); }

    bool answer = true;
    bool pdfViewer = true;
    OpenResult openResult = OpenResult::kOpened;
    std::vector<Message> messages;
    int pdfChecks = 0;
    QStringList opened;
    QStringList openedWith;
};

class DiscMenuDlgTest : public ::testing::Test
{
protected:
    void SetUp() override { launchertest::App(); }

    // A shown window on the disc folder, its first page open.
    std::unique_ptr<CDiscMenuDlg> Open(const QString& discDir, LANGID language = 0x0409)
    {
        auto dlg = std::make_unique<CDiscMenuDlg>(discDir, language, shell);
        EXPECT_TRUE(dlg->OnInitDialog());
        dlg->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
        return dlg;
    }

    static void Click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton); }

    static QStringList ItemTexts(const CDiscMenuDlg& dlg)
    {
        QStringList texts;
        for (const CButtonST* button : dlg.GetItemButtons()) {
            texts.push_back(button->text());
        }
        return texts;
    }

    FakeShell shell;
};

TEST_F(DiscMenuDlgTest, SampleFirstPageInEnglishAndGerman)
{
    auto dlg = Open(launchertest::SampleDir());
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("L350 Scanner Disc"));
    EXPECT_EQ(dlg->size(), QSize(600, 450));
    EXPECT_EQ(dlg->GetTextArea().GetWindowText(),
              QStringLiteral("Welcome to the L350 scanner disc.\n"
                             "Choose what to install or to read.\n"));
    EXPECT_EQ(dlg->GetTextArea().geometry(), QRect(46, 70, 506, 73)); // LineTopOffset 10
    EXPECT_EQ(dlg->GetTextArea().GetTextColor(), QColor(125, 235, 80));
    EXPECT_EQ(ItemTexts(*dlg),
              (QStringList{QStringLiteral("Install the scanner driver"),
                           QStringLiteral("Read the manuals"), QStringLiteral("Read me")}));
    EXPECT_EQ(dlg->GetItemButtons()[1]->geometry(), QRect(46, 252, 486, 30));
    EXPECT_EQ(dlg->GetExitButton().text(), QStringLiteral("Exit"));
    EXPECT_EQ(dlg->GetExitButton().geometry(), QRect(454, 393, 126, 37));
    EXPECT_TRUE(dlg->GetBackButton().isHidden());
    EXPECT_TRUE(shell.messages.empty());

    auto german = Open(launchertest::SampleDir(), 0x0407);
    EXPECT_EQ(german->windowTitle(), QStringLiteral("L350 Scanner-CD"));
    EXPECT_EQ(german->GetExitButton().text(), QStringLiteral("Beenden"));
    EXPECT_EQ(ItemTexts(*german).front(), QStringLiteral("Scannertreiber installieren"));
}

TEST_F(DiscMenuDlgTest, ItemsOpenPagesAndBackReturns)
{
    auto dlg = Open(launchertest::SampleDir());
    Click(dlg->GetItemButtons()[1]); // "Read the manuals"
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("L350 Manuals"));
    EXPECT_FALSE(dlg->GetBackButton().isHidden());
    EXPECT_EQ(dlg->GetBackButton().text(), QStringLiteral("Back to the start"));
    EXPECT_EQ(ItemTexts(*dlg),
              (QStringList{QStringLiteral("User's manual (PDF)"), QStringLiteral("Quick start")}));
    // An empty BcakgroundImage takes MAIN's picture.
    EXPECT_EQ(dlg->GetModel().GetBackgroundPath(),
              launchertest::SampleDir() + QStringLiteral("/main.bmp"));

    Click(&dlg->GetBackButton());
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("L350 Scanner Disc"));
    EXPECT_TRUE(dlg->GetBackButton().isHidden());
    EXPECT_EQ(ItemTexts(*dlg).size(), 3);

    // A sub page without its own caption, Back and Exit shows MAIN's.
    Click(dlg->GetItemButtons()[0]);
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("L350 Scanner Disc"));
    EXPECT_EQ(dlg->GetBackButton().text(), QStringLiteral("Back"));
    EXPECT_EQ(dlg->GetTextArea().GetWindowText(),
              QStringLiteral("The driver runs as the service l350d.\n"));
    EXPECT_TRUE(shell.opened.isEmpty());
}

TEST_F(DiscMenuDlgTest, ExitAsksAndEscapeCloses)
{
    auto dlg = Open(launchertest::SampleDir());
    shell.answer = false;
    Click(&dlg->GetExitButton());
    ASSERT_EQ(shell.messages.size(), 1u);
    EXPECT_EQ(shell.messages[0].text, QStringLiteral("Do you want to close the disc menu?\n"));
    EXPECT_EQ(shell.messages[0].caption, QStringLiteral("L350 Scanner Disc"));
    EXPECT_EQ(shell.messages[0].kind, MessageKind::kQuestionYesNo);
    EXPECT_TRUE(dlg->isVisible());

    shell.answer = true;
    QSignalSpy finished(dlg.get(), &QDialog::finished);
    Click(&dlg->GetExitButton());
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(finished.count(), 1);

    auto other = Open(launchertest::SampleDir());
    shell.messages.clear();
    QTest::keyClick(other.get(), Qt::Key_Escape);
    EXPECT_FALSE(other->isVisible());
    EXPECT_TRUE(shell.messages.empty());
}

TEST_F(DiscMenuDlgTest, HoverColours)
{
    auto dlg = Open(launchertest::SampleDir());
    CButtonST* item = dlg->GetItemButtons()[0];
    EXPECT_EQ(item->GetCurrentTextColor(), QColor(255, 255, 255));
    EXPECT_EQ(item->GetAlign(), CButtonST::Align::kLeft);
    EXPECT_FALSE(item->IsDrawBorder());

    QTest::mouseMove(item, QPoint(10, 10));
    EXPECT_TRUE(item->IsMouseOnButton());
    EXPECT_EQ(item->GetCurrentTextColor(), QColor(230, 220, 90));

    QTest::mouseMove(dlg.get(), QPoint(590, 10));
    EXPECT_FALSE(item->IsMouseOnButton());
    EXPECT_EQ(item->GetCurrentTextColor(), QColor(255, 255, 255));

    // Exit keeps its colour on hover and shows its border.
    CButtonST& exit = dlg->GetExitButton();
    EXPECT_TRUE(exit.IsDrawBorder());
    QTest::mouseMove(&exit, QPoint(5, 5));
    EXPECT_TRUE(exit.IsMouseOnButton());
    EXPECT_EQ(exit.GetCurrentTextColor(), QColor(90, 240, 160));

    // Pressed, an item shows the hover colour too.
    QTest::mousePress(dlg->GetItemButtons()[2], Qt::LeftButton);
    EXPECT_EQ(dlg->GetItemButtons()[2]->GetCurrentTextColor(), QColor(230, 220, 90));
    QTest::mouseRelease(dlg->GetItemButtons()[2], Qt::LeftButton);
}

TEST_F(DiscMenuDlgTest, ItemOpensFileOfTheDisc)
{
    auto dlg = Open(launchertest::SampleDir());
    Click(dlg->GetItemButtons()[2]); // "1,readme.txt"
    EXPECT_EQ(shell.opened, QStringList{launchertest::SampleDir() + QStringLiteral("/readme.txt")});
    EXPECT_EQ(shell.pdfChecks, 0);
    EXPECT_TRUE(shell.openedWith.isEmpty());

    // A backslash in the target names a folder of the disc.
    Click(dlg->GetItemButtons()[0]);
    Click(dlg->GetItemButtons()[0]);
    EXPECT_EQ(shell.opened.back(),
              launchertest::SampleDir() + QStringLiteral("/drivers/install.txt"));
}

const QByteArray kActions = "[INFORMATION]\nAcrobatLineCount=1\nBMAcrobatLineCount=1\n"
                            "[0x0409.INFORMATION]\nAcrobatCaption=PDF\nAcrobatLine1=First\n"
                            "BMAcrobatLine1=Second\n"
                            "[MAIN]\nItemCount=7\n"
                            "Item1=12,/docs/readme.pdf\n"
                            "Item2=21,guide.txt\n"
                            "Item3=1,data.xyz\n"
                            "Item4=1,other.txt\n"
                            "Item5=3,ignored.exe\n"
                            "Item6=1,../../etc/passwd\n"
                            "Item7=2,https://example.com/\n"
                            "[0x0409.MAIN]\n";

TEST_F(DiscMenuDlgTest, ItemActionsPdfCheckAndOpenWith)
{
    const DiscDir disc(kActions);
    auto dlg = Open(disc.Path());
    const QString root = QDir::cleanPath(disc.Path());
    struct Case {
        int item;
        bool pdfViewer;
        OpenResult result;
        const char* warning; // "" for none
        QString opened;      // empty: nothing opened
        bool openWith;
    };
    const Case cases[] = {
        // PDF check with the first warning, the file as written; a failure to
        // open a ".PDF" name brings the chooser.
        {0, false, OpenResult::kFailed, "First\n", QStringLiteral("/docs/readme.pdf"), true},
        {0, true, OpenResult::kOpened, "", QStringLiteral("/docs/readme.pdf"), false},
        // Bit 0x20: the second warning; then the disc's file.
        {1, false, OpenResult::kOpened, "Second\n", root + QStringLiteral("/guide.txt"), false},
        // No application for the type: the chooser.
        {2, true, OpenResult::kNoAssociation, "", root + QStringLiteral("/data.xyz"), true},
        // Any other failure is not reported.
        {3, true, OpenResult::kFailed, "", root + QStringLiteral("/other.txt"), false},
        {4, true, OpenResult::kOpened, "", QString(), false},
        {5, true, OpenResult::kOpened, "", QString(), false}, // leads out of the disc
        {6, true, OpenResult::kOpened, "", QStringLiteral("https://example.com/"), false},
    };
    for (const Case& c : cases) {
        shell = FakeShell();
        shell.pdfViewer = c.pdfViewer;
        shell.openResult = c.result;
        dlg->OnItem(CDiscMenuDlg::IDC_ITEM_FIRST + c.item);
        if (*c.warning != '\0') {
            ASSERT_EQ(shell.messages.size(), 1u) << c.item;
            EXPECT_EQ(shell.messages[0].text, QString::fromLatin1(c.warning));
            EXPECT_EQ(shell.messages[0].caption, QStringLiteral("PDF"));
            EXPECT_EQ(shell.messages[0].kind, MessageKind::kQuestionOk);
        } else {
            EXPECT_TRUE(shell.messages.empty()) << c.item;
        }
        EXPECT_EQ(shell.opened, c.opened.isEmpty() ? QStringList() : QStringList{c.opened})
            << c.item;
        EXPECT_EQ(shell.openedWith, c.openWith ? QStringList{c.opened} : QStringList()) << c.item;
    }
    // Commands outside the page's items do nothing.
    shell = FakeShell();
    dlg->OnItem(CDiscMenuDlg::IDC_ITEM_FIRST + 7);
    dlg->OnItem(CDiscMenuDlg::IDC_ITEM_FIRST - 1);
    EXPECT_TRUE(shell.opened.isEmpty());
}

TEST_F(DiscMenuDlgTest, ButtonLeftAndOwnWindowSize)
{
    const DiscDir disc("[SETTING]\nButtonLeft=1\nWidth=700\nHeight=500\n"
                       "[MAIN]\nItemCount=7\n[0x0409.MAIN]\n");
    auto dlg = Open(disc.Path());
    EXPECT_EQ(dlg->size(), QSize(700, 500));
    EXPECT_EQ(dlg->GetExitButton().geometry(), QRect(20, 443, 126, 37));
    EXPECT_EQ(dlg->GetBackButton().geometry(), QRect(151, 443, 126, 37));
    ASSERT_EQ(dlg->GetItemButtons().size(), 7u);
    EXPECT_EQ(dlg->GetItemButtons()[5]->x(), 46 + 233);

    const DiscDir keep("[SETTING]\nWidth=0\nHeight=300\n[0x0409.MAIN]\n");
    auto kept = Open(keep.Path());
    EXPECT_EQ(kept->size(), QSize(600, 450));
}

TEST_F(DiscMenuDlgTest, MissingFileAndLanguageCodeMessages)
{
    QTemporaryDir empty;
    {
        CDiscMenuDlg dlg(empty.path(), 0x0409, shell);
        EXPECT_FALSE(dlg.OnInitDialog());
    }
    ASSERT_EQ(shell.messages.size(), 1u);
    EXPECT_EQ(shell.messages[0].text, QStringLiteral("\"cdinfo.ini\" didn't find."));
    EXPECT_EQ(shell.messages[0].kind, MessageKind::kOk);

    shell.messages.clear();
    const DiscDir disc("[SETTING]\nLanguage=FFFF\n[0x0407.MAIN]\nCaption=Deutsch\n");
    auto dlg = Open(disc.Path(), 0x0407);
    ASSERT_EQ(shell.messages.size(), 1u);
    EXPECT_EQ(shell.messages[0].text, QStringLiteral("0x0407"));
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Deutsch"));
}

// The sample's first page as rendered: the stretched background and the
// colours of the button and item texts.
TEST_F(DiscMenuDlgTest, RenderedFirstPageOfTheSample)
{
    auto dlg = Open(launchertest::SampleDir());
    const QImage image = dlg->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(image.size(), QSize(600, 450));
    // The bitmap is 80 x 60: a top band of 6 rows, a 2-row stripe, the body.
    const QColor stripe(200, 150, 40);
    EXPECT_EQ(QColor(image.pixel(590, 5)), QColor(30, 60, 120));
    EXPECT_EQ(QColor(image.pixel(5, 50)), stripe);
    EXPECT_EQ(QColor(image.pixel(590, 300)), QColor(10, 25, 60));
    EXPECT_EQ(QColor(image.pixel(5, 445)), QColor(10, 25, 60));

    const auto count = [&image](const QRect& area, const QColor& color) {
        int n = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                n += QColor(image.pixel(x, y)) == color ? 1 : 0;
            }
        }
        return n;
    };
    // The text lines lie on the dark body, not on the stripe: no stripe
    // pixel within the box around the line-coloured pixels.
    const QColor lineColor(125, 235, 80);
    QRect lines;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (QColor(image.pixel(x, y)) == lineColor) {
                lines |= QRect(x, y, 1, 1);
            }
        }
    }
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(dlg->GetTextArea().geometry().contains(lines)) << lines.y();
    EXPECT_EQ(count(lines.adjusted(-2, -2, 2, 2), stripe), 0) << lines.y();
    const QRect exit = dlg->GetExitButton().geometry();
    EXPECT_GT(count(exit, QColor(90, 240, 160)), 10);
    EXPECT_EQ(count(exit, QColor(255, 255, 255)), 0);
    const QRect item = dlg->GetItemButtons()[0]->geometry();
    EXPECT_GT(count(item, QColor(255, 255, 255)), 10);
    EXPECT_EQ(count(item, QColor(230, 220, 90)), 0);
    // Where Back would be on the first page, only the background.
    EXPECT_EQ(count(QRect(323, 393, 126, 37), QColor(10, 25, 60)), 126 * 37);

    // Hovered, the item is drawn in the hover colour.
    QTest::mouseMove(dlg->GetItemButtons()[0], QPoint(5, 5));
    const QImage hovered = dlg->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int hoverPixels = 0;
    for (int y = item.top(); y <= item.bottom(); ++y) {
        for (int x = item.left(); x <= item.right(); ++x) {
            hoverPixels += QColor(hovered.pixel(x, y)) == QColor(230, 220, 90) ? 1 : 0;
        }
    }
    EXPECT_GT(hoverPixels, 10);
}

} // namespace
