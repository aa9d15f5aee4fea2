// The launcher window driven like a user would, on the offscreen platform,
// with the desktop replaced by a recording stand-in.
#include "disc_menu_dlg.h"

#include "launcher_test_util.h"

#include <gtest/gtest.h>

#include "desktop_shell.h"

#include <QLabel>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>

namespace
{

using launchertest::DiscDir;

// Records every call the dialog makes to the desktop and answers from the public fields, which a
// test sets before it acts.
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
        // The return value is the user's answer: true confirms, so the Exit question with answer
        // true closes the window.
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

    // Defaults: every question is confirmed, a PDF viewer exists and every open succeeds.
    bool answer = true;
    bool pdfViewer = true;
    OpenResult openResult = OpenResult::kOpened;
    std::vector<Message> messages;
    // Counts IsPdfViewerRegistered calls, so a test can show that a plain item skips the check.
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
        // The dialog is built on the fixture's shell, so every test reads its calls from the shell
        // field.
        auto dlg = std::make_unique<CDiscMenuDlg>(discDir, language, shell);
        // OnInitDialog returns false when the disc description cannot be read.
        EXPECT_TRUE(dlg->OnInitDialog());
        dlg->show();
        // Waiting for exposure lets later grabs and mouse events hit a laid-out, painted window on
        // the offscreen platform.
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
    // Without an argument the language is 0x0409, whose texts are English.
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
    // The default Exit sits 20 pixels from the right and bottom edges: 600 - 126 - 20 = 454 and
    // 450 - 37 - 20 = 393.
    EXPECT_EQ(dlg->GetExitButton().geometry(), QRect(454, 393, 126, 37));
    EXPECT_TRUE(dlg->GetBackButton().isHidden());
    EXPECT_TRUE(shell.messages.empty());

    // The same sample read with 0x0407 yields its German section.
    auto german = Open(launchertest::SampleDir(), 0x0407);
    EXPECT_EQ(german->windowTitle(), QStringLiteral("L350 Scanner-CD"));
    EXPECT_EQ(german->GetExitButton().text(), QStringLiteral("Beenden"));
    EXPECT_EQ(ItemTexts(*german).front(), QStringLiteral("Scannertreiber installieren"));
}

TEST_F(DiscMenuDlgTest, ItemsOpenPagesAndBackReturns)
{
    auto dlg = Open(launchertest::SampleDir());
    // This item's target is another page, so the items, title and Back button change and nothing
    // is opened.
    Click(dlg->GetItemButtons()[1]); // "Read the manuals"
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("L350 Manuals"));
    EXPECT_FALSE(dlg->GetBackButton().isHidden());
    EXPECT_EQ(dlg->GetBackButton().text(), QStringLiteral("Back to the start"));
    EXPECT_EQ(ItemTexts(*dlg),
              (QStringList{QStringLiteral("User's manual (PDF)"), QStringLiteral("Quick start")}));
    // An empty BcakgroundImage takes MAIN's picture.
    EXPECT_EQ(dlg->GetModel().GetBackgroundPath(),
              launchertest::SampleDir() + QStringLiteral("/main.bmp"));

    // Back always returns to the first page, which again has three items and hides Back.
    Click(&dlg->GetBackButton());
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("L350 Scanner Disc"));
    EXPECT_TRUE(dlg->GetBackButton().isHidden());
    EXPECT_EQ(ItemTexts(*dlg).size(), 3);

    // A sub page without its own caption, Back and Exit shows MAIN's.
    Click(dlg->GetItemButtons()[0]);
    // With no caption of its own, the driver page keeps MAIN's title, while its Back text is the
    // page's own "Back".
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("L350 Scanner Disc"));
    EXPECT_EQ(dlg->GetBackButton().text(), QStringLiteral("Back"));
    EXPECT_EQ(dlg->GetTextArea().GetWindowText(),
              QStringLiteral("The driver runs as the service l350d.\n"));
    // Moving between pages never calls Open.
    EXPECT_TRUE(shell.opened.isEmpty());
}

TEST_F(DiscMenuDlgTest, ExitAsksAndEscapeCloses)
{
    auto dlg = Open(launchertest::SampleDir());
    // A "no" answer must leave the window open.
    shell.answer = false;
    Click(&dlg->GetExitButton());
    ASSERT_EQ(shell.messages.size(), 1u);
    EXPECT_EQ(shell.messages[0].text, QStringLiteral("Do you want to close the disc menu?\n"));
    EXPECT_EQ(shell.messages[0].caption, QStringLiteral("L350 Scanner Disc"));
    EXPECT_EQ(shell.messages[0].kind, MessageKind::kQuestionYesNo);
    EXPECT_TRUE(dlg->isVisible());

    shell.answer = true;
    // finished is emitted once, when the confirmed Exit closes the dialog.
    QSignalSpy finished(dlg.get(), &QDialog::finished);
    Click(&dlg->GetExitButton());
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(finished.count(), 1);

    auto other = Open(launchertest::SampleDir());
    shell.messages.clear();
    // Escape closes at once and, unlike Exit, asks nothing.
    QTest::keyClick(other.get(), Qt::Key_Escape);
    EXPECT_FALSE(other->isVisible());
    EXPECT_TRUE(shell.messages.empty());
}

TEST_F(DiscMenuDlgTest, HoverColours)
{
    auto dlg = Open(launchertest::SampleDir());
    CButtonST* item = dlg->GetItemButtons()[0];
    // At rest an item draws white, aligned left, with no border.
    EXPECT_EQ(item->GetCurrentTextColor(), QColor(255, 255, 255));
    EXPECT_EQ(item->GetAlign(), CButtonST::Align::kLeft);
    EXPECT_FALSE(item->IsDrawBorder());

    QTest::mouseMove(item, QPoint(10, 10));
    EXPECT_TRUE(item->IsMouseOnButton());
    EXPECT_EQ(item->GetCurrentTextColor(), QColor(230, 220, 90));

    // A point near the window's right edge lies outside every item, so the hover state ends.
    QTest::mouseMove(dlg.get(), QPoint(590, 10));
    EXPECT_FALSE(item->IsMouseOnButton());
    EXPECT_EQ(item->GetCurrentTextColor(), QColor(255, 255, 255));

    // Exit keeps its colour on hover and shows its border.
    CButtonST& exit = dlg->GetExitButton();
    EXPECT_TRUE(exit.IsDrawBorder());
    QTest::mouseMove(&exit, QPoint(5, 5));
    EXPECT_TRUE(exit.IsMouseOnButton());
    // Exit's hover colour equals its normal colour.
    EXPECT_EQ(exit.GetCurrentTextColor(), QColor(90, 240, 160));

    // Pressed, an item shows the hover colour too.
    QTest::mousePress(dlg->GetItemButtons()[2], Qt::LeftButton);
    EXPECT_EQ(dlg->GetItemButtons()[2]->GetCurrentTextColor(), QColor(230, 220, 90));
    // Releasing over the item completes a click, which the shell merely records.
    QTest::mouseRelease(dlg->GetItemButtons()[2], Qt::LeftButton);
}

TEST_F(DiscMenuDlgTest, ItemOpensFileOfTheDisc)
{
    auto dlg = Open(launchertest::SampleDir());
    Click(dlg->GetItemButtons()[2]); // "1,readme.txt"
    EXPECT_EQ(shell.opened, QStringList{launchertest::SampleDir() + QStringLiteral("/readme.txt")});
    // A plain "1," item opens the file directly, with no PDF check and no chooser.
    EXPECT_EQ(shell.pdfChecks, 0);
    EXPECT_TRUE(shell.openedWith.isEmpty());

    // A backslash in the target names a folder of the disc.
    Click(dlg->GetItemButtons()[0]);
    // The first item of the driver page has a target with a backslash, which maps to a subfolder.
    Click(dlg->GetItemButtons()[0]);
    EXPECT_EQ(shell.opened.back(),
              launchertest::SampleDir() + QStringLiteral("/drivers/install.txt"));
}

// Seven MAIN items of different kinds, plus one warning line for each of the two PDF warnings in
// the English INFORMATION section, whose AcrobatCaption becomes the message caption.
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
    // cleanPath drops the trailing separator of Path (see "doc.xyz" later), so root + "/guide.txt"
    // matches what the dialog opens.
    const QString root = QDir::cleanPath(disc.Path());
    struct Case {
        int item;
        bool pdfViewer;
        OpenResult result;
        const char* warning; // "" for none
        QString opened;      // empty: nothing opened
        bool openWith;
    };
    // Each row gives the item index, the shell's answers, then what must follow. For item 0 the
    // "12," target is opened exactly as written, not joined to the disc root; for item 1 the "21,"
    // target is.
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
        // Each case starts from fresh records and answers on the same shell object.
        shell = FakeShell();
        shell.pdfViewer = c.pdfViewer;
        shell.openResult = c.result;
        // Command ids start at IDC_ITEM_FIRST, so item n is IDC_ITEM_FIRST + n.
        dlg->OnItem(CDiscMenuDlg::IDC_ITEM_FIRST + c.item);
        if (*c.warning != '\0') {
            ASSERT_EQ(shell.messages.size(), 1u) << c.item;
            EXPECT_EQ(shell.messages[0].text, QString::fromLatin1(c.warning));
            EXPECT_EQ(shell.messages[0].caption, QStringLiteral("PDF"));
            // PDF warnings only inform: they use kQuestionOk with the section's caption.
            EXPECT_EQ(shell.messages[0].kind, MessageKind::kQuestionOk);
        } else {
            EXPECT_TRUE(shell.messages.empty()) << c.item;
        }
        EXPECT_EQ(shell.opened, c.opened.isEmpty() ? QStringList() : QStringList{c.opened})
            << c.item;
        // When the chooser is expected, it gets the same path as the failed Open.
        EXPECT_EQ(shell.openedWith, c.openWith ? QStringList{c.opened} : QStringList()) << c.item;
    }
    // Commands outside the page's items do nothing.
    shell = FakeShell();
    // Seven items have ids IDC_ITEM_FIRST + 0 to + 6, so + 7 and - 1 both fall outside.
    dlg->OnItem(CDiscMenuDlg::IDC_ITEM_FIRST + 7);
    dlg->OnItem(CDiscMenuDlg::IDC_ITEM_FIRST - 1);
    EXPECT_TRUE(shell.opened.isEmpty());
}

TEST_F(DiscMenuDlgTest, ButtonLeftAndOwnWindowSize)
{
    // ButtonLeft moves Exit and Back to the left edge, and Width and Height set the window's size.
    const DiscDir disc("[SETTING]\nButtonLeft=1\nWidth=700\nHeight=500\n"
                       "[MAIN]\nItemCount=7\n[0x0409.MAIN]\n");
    auto dlg = Open(disc.Path());
    EXPECT_EQ(dlg->size(), QSize(700, 500));
    EXPECT_EQ(dlg->GetExitButton().geometry(), QRect(20, 443, 126, 37));
    // Back follows Exit with a 5 pixel gap: 20 + 126 + 5 = 151. The top is 500 - 37 - 20 = 443.
    EXPECT_EQ(dlg->GetBackButton().geometry(), QRect(151, 443, 126, 37));
    ASSERT_EQ(dlg->GetItemButtons().size(), 7u);
    // The sixth item starts 233 pixels right of the first column's x of 46.
    EXPECT_EQ(dlg->GetItemButtons()[5]->x(), 46 + 233);

    // A zero width keeps the default 600 x 450, so the Height of 300 is ignored as well.
    const DiscDir keep("[SETTING]\nWidth=0\nHeight=300\n[0x0409.MAIN]\n");
    auto kept = Open(keep.Path());
    EXPECT_EQ(kept->size(), QSize(600, 450));
}

TEST_F(DiscMenuDlgTest, MissingFileAndLanguageCodeMessages)
{
    QTemporaryDir empty;
    {
        // The dialog is destroyed before the messages are checked, so its destruction adds none.
        CDiscMenuDlg dlg(empty.path(), 0x0409, shell);
        EXPECT_FALSE(dlg.OnInitDialog());
    }
    ASSERT_EQ(shell.messages.size(), 1u);
    // A missing cdinfo.ini is reported once with kOk and stops initialization.
    EXPECT_EQ(shell.messages[0].text, QStringLiteral("\"cdinfo.ini\" didn't find."));
    EXPECT_EQ(shell.messages[0].kind, MessageKind::kOk);

    shell.messages.clear();
    // A Language entry that does not match the asked language brings one message naming the asked
    // code. The window still shows that language's caption.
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
    // Converting to RGB32 lets exact colour comparisons ignore the grab's pixel format.
    const QImage image = dlg->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(image.size(), QSize(600, 450));
    // The bitmap is 80 x 60: a top band of 6 rows, a 2-row stripe, the body.
    const QColor stripe(200, 150, 40);
    // 600 / 80 = 450 / 60 = 7.5, so the 6 band rows cover y 0 to 44, the stripe y 45 to 59 and the
    // body from y 60 on.
    EXPECT_EQ(QColor(image.pixel(590, 5)), QColor(30, 60, 120));
    EXPECT_EQ(QColor(image.pixel(5, 50)), stripe);
    EXPECT_EQ(QColor(image.pixel(590, 300)), QColor(10, 25, 60));
    EXPECT_EQ(QColor(image.pixel(5, 445)), QColor(10, 25, 60));

    // Counts pixels of one colour in a rectangle, both edges included.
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
                // The union grows into the bounding box of all line-coloured pixels.
                lines |= QRect(x, y, 1, 1);
            }
        }
    }
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(dlg->GetTextArea().geometry().contains(lines)) << lines.y();
    // A 2 pixel margin round the text box must hold no stripe colour.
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
    // The window is grabbed again, since the earlier image shows the item at rest.
    const QImage hovered = dlg->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int hoverPixels = 0;
    for (int y = item.top(); y <= item.bottom(); ++y) {
        for (int x = item.left(); x <= item.right(); ++x) {
            hoverPixels += QColor(hovered.pixel(x, y)) == QColor(230, 220, 90) ? 1 : 0;
        }
    }
    EXPECT_GT(hoverPixels, 10);
}

// In windows of about 300 to 390 pixels the spacing rule gives the items a
// few pixels or none: every item must still show its text and take a click
// where a user sees it.
TEST_F(DiscMenuDlgTest, ItemsVisibleAndClickableInSmallWindows)
{
    // 450 is the default height and checks the small sizes against the normal layout.
    for (const int height : {300, 320, 350, 390, 450}) {
        const DiscDir disc("[SETTING]\nWidth=600\nHeight=" + QByteArray::number(height) +
                           "\nFont1=-16,0,FW_BOLD\n"
                           "[MAIN]\nItemCount=3\nItem1=1,a.txt\nItem2=1,b.txt\nItem3=1,c.txt\n"
                           "[0x0409.MAIN]\nItem1=First item\nItem2=Second item\n"
                           "Item3=Third item\n");
        auto dlg = Open(disc.Path());
        ASSERT_EQ(dlg->size(), QSize(600, height));
        const QImage image = dlg->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const std::vector<CButtonST*>& items = dlg->GetItemButtons();
        ASSERT_EQ(items.size(), 3u);
        shell = FakeShell();
        for (std::size_t i = 0; i < items.size(); ++i) {
            const QRect rect = items[i]->geometry();
            // However tight the spacing, each item stays at least one line of its font high.
            EXPECT_GE(rect.height(), QFontMetrics(items[i]->font()).height()) << height << " " << i;
            int textPixels = 0;
            for (int y = rect.top(); y <= rect.bottom(); ++y) {
                for (int x = rect.left(); x <= rect.right(); ++x) {
                    textPixels += QColor(image.pixel(x, y)) == QColor(255, 255, 255) ? 1 : 0;
                }
            }
            // More than 20 white pixels show that the text is drawn and not clipped away.
            EXPECT_GT(textPixels, 20) << height << " " << i;
            // A click on the window where the item is.
            QTest::mouseClick(dlg->windowHandle(), Qt::LeftButton, {}, rect.center());
        }
        const QString root = QDir::cleanPath(disc.Path());
        // One click per item opens its file, in order, so no item overlaps the next.
        EXPECT_EQ(shell.opened,
                  (QStringList{root + QStringLiteral("/a.txt"), root + QStringLiteral("/b.txt"),
                               root + QStringLiteral("/c.txt")}))
            << height;
    }
}

// A text that wraps gets the height of all its lines.
TEST_F(DiscMenuDlgTest, WrappedItemTextGetsItsLines)
{
    const DiscDir disc("[SETTING]\nFont1=-16,0,FW_BOLD\n"
                       "[MAIN]\nItemCount=7\n"
                       "[0x0409.MAIN]\nItem1=A long item text that needs more than one line in "
                       "its narrow column\nItem2=Short\n");
    auto dlg = Open(disc.Path());
    const std::vector<CButtonST*>& items = dlg->GetItemButtons();
    ASSERT_EQ(items.size(), 7u);
    const QFontMetrics metrics(items[0]->font());
    // The 1000 pixel height is only a bound; the width is the item's own, so the text wraps as the
    // item would wrap it.
    const QRect needed = metrics.boundingRect(QRect(0, 0, items[0]->width(), 1000),
                                              Qt::TextWordWrap, items[0]->text());
    EXPECT_GE(needed.height(), 2 * metrics.height());
    EXPECT_GE(items[0]->height(), needed.height());
    // The short item stays below the wrapped height, so heights follow each text rather than the
    // tallest.
    EXPECT_LT(items[1]->height(), needed.height());
}

// Runs inspect on the modal window that the next call opens, once its event
// loop runs; inspect must close it.
void InspectModal(const std::function<void(QWidget*)>& inspect)
{
    // Each singleShot gets a copy of the function, and every copy holds the shared holder. The
    // polling continues through zero timeouts until the blocking call's own event loop shows the
    // modal widget. It must be armed before that call, which does not return until inspect closes
    // the window.
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [inspect, poll] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            inspect(modal);
            *poll = nullptr; // ends the cycle of the lambda and its holder
            return;
        }
        // No modal window yet: try again on the next pass of the event loop.
        QTimer::singleShot(0, *poll);
    };
    QTimer::singleShot(0, *poll);
}

QStringList ButtonTexts(QWidget* window)
{
    QStringList texts;
    // Only visible buttons count, and sorting makes the list independent of the platform's button
    // order.
    for (const QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        if (button->isVisible()) {
            texts.push_back(button->text());
        }
    }
    texts.sort();
    return texts;
}

// The buttons of the message boxes and the chooser speak the menu's language,
// as do the chooser's own texts; the translations go with the window.
TEST_F(DiscMenuDlgTest, DialogsSpeakTheMenuLanguage)
{
    QTemporaryDir noApps;
    // A real desktop shell with an empty applications folder, so its message boxes and chooser are
    // the toolkit's own windows.
    CDesktopShell desktop({noApps.path()});
    struct Case {
        LANGID language;
        QStringList question; // Yes and No, sorted
        QStringList chooser;  // Cancel and Open, sorted
        const char* caption;
    };
    // Each language gives the sorted Yes/No texts, the sorted chooser buttons and the chooser's
    // caption. For 0x0401 the caption stays English while the buttons are translated.
    const Case cases[] = {
        {0x0409,
         {QStringLiteral("&No"), QStringLiteral("&Yes")},
         {QStringLiteral("Cancel"), QStringLiteral("Open")},
         "Open with"},
        {0x0407,
         {QStringLiteral("&Ja"), QStringLiteral("&Nein")},
         {QStringLiteral("Abbrechen"), QStringLiteral("\u00d6ffnen")},
         "\u00d6ffnen mit"},
        {0x040c,
         {QStringLiteral("&Non"), QStringLiteral("&Oui")},
         {QStringLiteral("Annuler"), QStringLiteral("Ouvrir")},
         "Ouvrir avec"},
        {0x041d,
         {QStringLiteral("&Ja"), QStringLiteral("&Nej")},
         {QStringLiteral("Avbryt"), QStringLiteral("\u00d6ppna")},
         "\u00d6ppna med"},
        {0x0401,
         {QStringLiteral("&لا"), QStringLiteral("&نعم")},
         {QStringLiteral("ألغِ"), QStringLiteral("افتح")},
         "Open with"},
        // No section of its own: the menu and its dialogs are English.
        {0x0410,
         {QStringLiteral("&No"), QStringLiteral("&Yes")},
         {QStringLiteral("Cancel"), QStringLiteral("Open")},
         "Open with"},
    };
    // Sections exist for five languages but not for 0x0410, which therefore falls back to English.
    const DiscDir disc("[MAIN]\nItemCount=1\n[0x0409.MAIN]\nItem1=Item\n[0x0407.MAIN]\nItem1=Item\n"
                       "[0x040c.MAIN]\nItem1=Item\n[0x041d.MAIN]\nItem1=Item\n"
                       "[0x0401.MAIN]\nItem1=Item\n");
    // Path already ends with a separator, so no slash is added before the name.
    launchertest::WriteFile(disc.Path() + QStringLiteral("doc.xyz"), "x");
    for (const Case& c : cases) {
        // The code in hex labels each failure, for example "0x0407".
        const QString language = QString::asprintf("0x%04x", c.language);
        auto dlg = std::make_unique<CDiscMenuDlg>(disc.Path(), c.language, desktop);
        ASSERT_TRUE(dlg->OnInitDialog());
        dlg->show();
        // The menu keeps its left-aligned items in a right-to-left language.
        const QImage image = dlg->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRect item = dlg->GetItemButtons().at(0)->geometry();
        int leftHalf = 0;
        int rightHalf = 0;
        for (int y = item.top(); y <= item.bottom(); ++y) {
            for (int x = item.left(); x <= item.right(); ++x) {
                if (QColor(image.pixel(x, y)) == QColor(255, 255, 255)) {
                    // White text pixels are sorted by the side of the item's centre they fall on.
                    // All must be on the left, even in a right-to-left language.
                    ++(x < item.center().x() ? leftHalf : rightHalf);
                }
            }
        }
        EXPECT_GT(leftHalf, 10) << language.toStdString();
        EXPECT_EQ(rightHalf, 0) << language.toStdString();

        QStringList question;
        // OnExit blocks in the question box; choosing No there must leave the menu open.
        InspectModal([&question](QWidget* box) {
            question = ButtonTexts(box);
            qobject_cast<QMessageBox*>(box)->button(QMessageBox::No)->click();
        });
        dlg->OnExit();
        EXPECT_EQ(question, c.question) << language.toStdString();
        EXPECT_TRUE(dlg->isVisible());

        QStringList chooser;
        QString caption;
        QString prompt;
        // Caption, prompt and buttons are read before reject closes the chooser, and OnWith then
        // returns.
        InspectModal([&](QWidget* window) {
            chooser = ButtonTexts(window);
            caption = window->windowTitle();
            prompt = window->findChild<QLabel*>()->text();
            qobject_cast<QDialog*>(window)->reject();
        });
        desktop.OpenWith(dlg.get(), disc.Path() + QStringLiteral("doc.xyz"));
        EXPECT_EQ(chooser, c.chooser) << language.toStdString();
        EXPECT_EQ(caption, QString::fromUtf8(c.caption)) << language.toStdString();
        EXPECT_TRUE(prompt.contains(QStringLiteral("doc.xyz"))) << prompt.toStdString();
        if (c.language == 0x0407) {
            EXPECT_EQ(prompt, QString::fromUtf8("W\u00e4hlen Sie die Anwendung, mit der "
                                                "\u201edoc.xyz\u201c ge\u00f6ffnet werden soll:"));
        }
    }
    // Gone with the window.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "&Yes"), QStringLiteral("&Yes"));
    // With every window destroyed, the layout direction is left-to-right again.
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
    EXPECT_EQ(QCoreApplication::translate(kChooserContext, kChooserCaption),
              QStringLiteral("Open with"));
}

// Tab moves a visible focus mark from control to control, Space activates
// the control with the mark.
TEST_F(DiscMenuDlgTest, FocusMarkFollowsTheKeyboard)
{
    auto dlg = Open(launchertest::SampleDir());
    // Key events reach the focused item only once the window is active.
    dlg->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    const std::vector<CButtonST*> items = dlg->GetItemButtons();
    ASSERT_EQ(items.size(), 3u);
    // The top row of an item: its mark is drawn there, its text is not.
    const auto markPixels = [&dlg](const CButtonST* button) {
        const QImage image = dlg->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRect rect = button->geometry();
        int n = 0;
        for (int x = rect.left(); x <= rect.right(); ++x) {
            n += QColor(image.pixel(x, rect.top())) == button->GetCurrentTextColor() ? 1 : 0;
        }
        return n;
    };
    for (const CButtonST* item : items) {
        EXPECT_FALSE(item->IsFocusMarkShown());
        EXPECT_EQ(markPixels(item), 0);
    }

    CButtonST* readMe = items[2];
    // At most ten Tabs, in case the focus order differs, to bring the focus to the third item.
    for (int i = 0; i < 10 && QApplication::focusWidget() != readMe; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    ASSERT_EQ(QApplication::focusWidget(), readMe);
    EXPECT_TRUE(readMe->IsFocusMarkShown());
    EXPECT_FALSE(items[1]->IsFocusMarkShown());
    // The mark runs along more than a quarter of the item's width.
    EXPECT_GT(markPixels(readMe), readMe->width() / 4);
    EXPECT_EQ(markPixels(items[1]), 0);

    // Space activates the item that has the focus mark, which here opens readme.txt.
    QTest::keyClick(readMe, Qt::Key_Space);
    EXPECT_EQ(shell.opened, QStringList{launchertest::SampleDir() + QStringLiteral("/readme.txt")});

    // Back with Shift+Tab: the mark moves along.
    QTest::keyClick(readMe, Qt::Key_Backtab, Qt::ShiftModifier);
    // Shift+Tab moves focus to the item before, and the mark leaves the old one.
    EXPECT_EQ(QApplication::focusWidget(), items[1]);
    EXPECT_TRUE(items[1]->IsFocusMarkShown());
    EXPECT_EQ(markPixels(readMe), 0);
}

// "&" marks the letter that Alt activates; "&&" shows one "&".
TEST_F(DiscMenuDlgTest, MnemonicsInItemAndButtonTexts)
{
    const DiscDir disc("[MAIN]\nItemCount=3\nItem1=1,setup.txt\nItem2=1,save.txt\n"
                       "Item3=1,read.txt\n"
                       "[0x0409.MAIN]\nItem1=&Setup\nItem2=Save && Quit\nItem3=&Read me\n"
                       "Exit=E&xit\n");
    auto dlg = Open(disc.Path());
    dlg->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    const QString root = QDir::cleanPath(disc.Path());

    // Drawn without the marker: the text is as wide as the shown text.
    const QImage image = dlg->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const std::pair<int, const char*> shown[] = {{0, "Setup"}, {1, "Save & Quit"}, {2, "Read me"}};
    for (const auto& [index, text] : shown) {
        const CButtonST* item = dlg->GetItemButtons()[static_cast<std::size_t>(index)];
        const QRect rect = item->geometry();
        // The bounds start inverted, so any white pixel narrows them to the text's extent.
        int left = rect.right();
        int right = rect.left();
        for (int y = rect.top(); y <= rect.bottom(); ++y) {
            for (int x = rect.left(); x <= rect.right(); ++x) {
                if (QColor(image.pixel(x, y)) == QColor(255, 255, 255)) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
            }
        }
        const int width = QFontMetrics(item->font()).horizontalAdvance(QString::fromLatin1(text));
        // The drawn width is compared with the shown text's width, within 3 pixels for
        // antialiasing.
        EXPECT_LE(std::abs((right - left + 1) - width), 3) << text;
    }

    // Alt with the letter after "&" clicks the item at once.
    QTest::keyClick(dlg.get(), Qt::Key_R, Qt::AltModifier);
    EXPECT_EQ(shell.opened, QStringList{root + QStringLiteral("/read.txt")});
    QTest::keyClick(dlg.get(), Qt::Key_S, Qt::AltModifier);
    EXPECT_EQ(shell.opened, (QStringList{root + QStringLiteral("/read.txt"),
                                         root + QStringLiteral("/setup.txt")}));
    // A mnemonic also moves focus and the focus mark to its item.
    EXPECT_EQ(QApplication::focusWidget(), dlg->GetItemButtons()[0]);
    EXPECT_TRUE(dlg->GetItemButtons()[0]->IsFocusMarkShown());
    // "&&" is no mnemonic: Alt+Q does nothing.
    QTest::keyClick(dlg.get(), Qt::Key_Q, Qt::AltModifier);
    EXPECT_EQ(shell.opened.size(), 2);

    shell.answer = false;
    // "E&xit" makes Alt+X ask the usual Exit question; answer false keeps the window open.
    QTest::keyClick(dlg.get(), Qt::Key_X, Qt::AltModifier);
    ASSERT_EQ(shell.messages.size(), 1u);
    EXPECT_EQ(shell.messages[0].kind, MessageKind::kQuestionYesNo);
}

} // namespace
