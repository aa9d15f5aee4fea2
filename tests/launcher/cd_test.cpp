// The launcher's model read from cdinfo.ini: language choice, pages, items,
// inheritance from the MAIN page, colours, fonts and message texts.
#include "cd.h"

#include "launcher_test_util.h"

#include <gtest/gtest.h>

#include <QStringEncoder>

namespace
{

using launchertest::DiscDir;

// Four language sections, each holding only a caption. They are the languages the disc offers:
// 0x040c is absent, so a French system falls back to English, and 0x0c04 checks hex letters in a
// section name.
const QByteArray kLanguages = "[0x0409.MAIN]\nCaption=English\n"
                              "[0x0407.MAIN]\nCaption=Deutsch\n"
                              "[0x0411.MAIN]\nCaption=Japanese\n"
                              "[0x0c04.MAIN]\nCaption=HK\n";

// One language case: the settings and extra sections written to the disc, the system language
// handed to CCD, and the language code and show-code flag the case expects.
struct LanguageCase {
    const char* setting; // the SETTING section's Language line, or ""
    const char* extra;   // more sections
    LANGID system;
    // The expected GetLanguageCode result, always written as "0x" and four lower-case hex digits.
    const char* code;
    // Expected GetShowLanguageCode: true only when the Language line names a code the disc has no
    // MAIN section for.
    bool showCode;
};

// Traced cases: "Language=C04" is read as hex without a prefix and comes back as "0x0c04". "FFFF"
// finds no 0xffff.MAIN section, so the flag is raised and the choice falls back to the system's
// language, or to 0x0409 when that too is missing (0x040c). A "[0x0416.main]" section does not
// count as "MAIN".
TEST(CDTest, LanguageChoice)
{
    const LanguageCase cases[] = {
        {"", "", 0x0407, "0x0407", false},                // the system's language
        {"", "", 0x040c, "0x0409", false},                // no 0x040c.MAIN: English
        {"Language=0411", "", 0x0407, "0x0411", false},   // Language overrides
        {"Language=0x0411", "", 0x0407, "0x0411", false}, //
        {"Language=C04", "", 0x0409, "0x0c04", false},    // lower-case digits
        {"Language=FFFF", "", 0x0407, "0x0407", true},    // shows the code, keeps the system's
        {"Language=ffff", "", 0x040c, "0x0409", true},    //
        {"Language=0416", "[0x0416.main]\n", 0x0407, "0x0409", false}, // case-sensitive test
        {"Language=", "", 0x0411, "0x0411", false},                    // empty: no override
    };
    for (const LanguageCase& c : cases) {
        // With an empty setting this writes a blank line under [SETTING], which must behave like
        // having no Language line at all.
        const DiscDir disc(QByteArray("[SETTING]\n") + c.setting + "\n" + kLanguages + c.extra);
        CCD cd(disc.Path(), c.system);
        cd.LoadCDInfo();
        EXPECT_EQ(cd.GetLanguageCode(), QString::fromLatin1(c.code)) << c.setting;
        EXPECT_EQ(cd.GetShowLanguageCode(), c.showCode) << c.setting;
        // The system language is shown as it was given, e.g. 0x040c gives "0x040c", even when the
        // chosen code is 0x0409.
        if (c.showCode) {
            EXPECT_EQ(cd.GetSystemLanguageText(),
                      QString::asprintf("0x%04x", static_cast<unsigned>(c.system)));
        }
    }
}

TEST(CDTest, MissingFileGivesErrorCode2)
{
    // An empty temporary directory holds no cdinfo.ini, so loading reports kErrorNoFile.
    QTemporaryDir dir;
    CCD cd(dir.path(), 0x0409);
    cd.LoadCDInfo();
    EXPECT_EQ(cd.GetErrorCode(), CCD::kErrorNoFile);
}

// The first block has no SETTING section and checks the built-in defaults. The second block checks
// that section and key names match in any case, and that explicit values, including a height of 0,
// replace the defaults.
TEST(CDTest, SettingsDefaultsColoursAndOffset)
{
    {
        const DiscDir disc("[0x0409.MAIN]\n");
        CCD cd(disc.Path(), 0x0409);
        cd.LoadCDInfo();
        EXPECT_EQ(cd.GetErrorCode(), 0);
        EXPECT_EQ(cd.GetWidth(), 600);
        EXPECT_EQ(cd.GetHeight(), 450);
        EXPECT_EQ(cd.GetButtonLeft(), 0);
        EXPECT_EQ(cd.GetLineTopOffset(), 0);
        EXPECT_EQ(cd.GetButtonColor(), QColor(90, 240, 160));
        EXPECT_EQ(cd.GetItemColor(), QColor(255, 255, 255));
        EXPECT_EQ(cd.GetLineColor(), QColor(125, 235, 80));
    }
    const DiscDir disc("[setting]\nwidth=800\nHEIGHT=0\nButtonLeft=1\nLineTopOffset=35\n"
                       "ButtonColorR=300\nButtonColorG=-1\nButtonColorB=7\n"
                       "ItemColorR=256\nItemColorG=0\nItemColorB=-256\n"
                       "LineColorR=1\nLineColorG=2\nLineColorB=3\n");
    CCD cd(disc.Path(), 0x0409);
    cd.LoadCDInfo();
    EXPECT_EQ(cd.GetWidth(), 800);
    EXPECT_EQ(cd.GetHeight(), 0);
    EXPECT_EQ(cd.GetButtonLeft(), 1);
    // 35 reads back as 20 here, and -4 reads back as 0 below, so the offset is kept between those
    // ends.
    EXPECT_EQ(cd.GetLineTopOffset(), 20);
    EXPECT_EQ(cd.GetButtonColor(), QColor(255, 255, 7)); // above 255: 255; else the low bits
    // Worked: 256 is above 255 and gives 255, while -256 has low byte 0x00 and gives 0. For the
    // button colour above, -1 has low byte 0xFF and gives 255.
    EXPECT_EQ(cd.GetItemColor(), QColor(255, 0, 0));
    EXPECT_EQ(cd.GetLineColor(), QColor(1, 2, 3));

    const DiscDir negative("[SETTING]\nLineTopOffset=-4\n");
    CCD cdNegative(negative.Path(), 0x0409);
    cdNegative.LoadCDInfo();
    EXPECT_EQ(cdNegative.GetLineTopOffset(), 0);
}

// ItemCount=20 asks for more items than are kept: only 15 come back. Each ItemN value gives a hex
// type before the comma and a target after it. Text after a second comma is dropped, and a value
// that is unreadable, empty or missing its target gives type 0 or an empty target.
TEST(CDTest, ItemsSplitAtFirstCommaAndCountCapped)
{
    QByteArray ini = "[MAIN]\nItemCount=20\n"
                     "Item1=1,setup.exe\n"
                     "Item2=12,readme.pdf\n"
                     "Item3=0,SUB,ignored\n"
                     "Item4=0x21,docs\\a b.txt\n"
                     "Item5=zz\n"
                     "Item6=\n"
                     "Item7=1,\n";
    // Items 8 to 20 exist, so the limit of 15, and not a missing key, is what ends the list.
    for (int i = 8; i <= 20; ++i) {
        ini += "Item" + QByteArray::number(i) + "=3,x\n";
    }
    // Only Item1 and Item2 have texts; every other item's text must come back empty rather than
    // fail the load.
    ini += "[0x0409.MAIN]\nItem1=Setup\nItem2=Read me\n";
    const DiscDir disc(ini);
    CCD cd(disc.Path(), 0x0409);
    cd.LoadCDInfo();
    cd.LoadPage(QStringLiteral("MAIN"), PageDirection::kFirstPage);
    const std::vector<MENU_ITEM>& items = cd.GetCurrentPage().items;
    ASSERT_EQ(items.size(), 15u);
    const std::tuple<uint32_t, const char*, const char*> expected[] = {
        {0x01, "setup.exe", "Setup"},
        {0x12, "readme.pdf", "Read me"},
        {0x00, "SUB", ""},
        {0x21, "docs\\a b.txt", ""},
        {0x00, "", ""},
        {0x00, "", ""},
        {0x01, "", ""},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& [type, target, text] = expected[i];
        EXPECT_EQ(items[i].dwType, type) << i;
        EXPECT_EQ(items[i].szTarget, QString::fromLatin1(target)) << i;
        EXPECT_EQ(items[i].szText, QString::fromLatin1(text)) << i;
    }
}

// Named fonts are defined in SETTING and picked by LineFont and ItemFont, and Font1 is the button
// font. SUB has an empty background key and no ItemFont, and THIRD has no background key at all,
// which shows where values are inherited from MAIN and where they fall back to defaults.
const QByteArray kPages =
    "[SETTING]\n"
    "Font1=-11,0,FW_NORMAL,Arial\n"
    "Big=-20,0,FW_BOLD,Verdana\n"
    "Item=-14,0,FW_MEDIUM,Tahoma\n"
    "[MAIN]\nBcakgroundImage=back\\main.bmp\nLineCount=2\nLineFont=Big\nItemFont=Item\n"
    "ItemCount=1\nItem1=0,SUB\n"
    "[0x0409.MAIN]\nCaption=Main caption\nLine1=First\nLine2=Second\nItem1=Go\n"
    "Back=Main back\nExit=Main exit\n"
    "[SUB]\nBcakgroundImage=\nLineCount=1\nLineFont=Big\nItemCount=1\nItem1=0,THIRD\n"
    "[0x0409.SUB]\nLine1=Sub line\nItem1=Third\n"
    "[THIRD]\nLineCount=0\n"
    "[0x0409.THIRD]\nCaption=Third caption\nBack=Third back\nExit=Third exit\n";

// kFirstPage starts the page stack, kOpenPage pushes a page and kGoBack pops one. Each page's
// texts come from the section "<language code>.<page name>".
TEST(CDTest, PagesPushPopAndInheritFromMain)
{
    const DiscDir disc(kPages);
    CCD cd(disc.Path(), 0x0409);
    cd.LoadCDInfo();
    cd.LoadPage(QStringLiteral("MAIN"), PageDirection::kFirstPage);
    EXPECT_EQ(cd.GetCaption(), QStringLiteral("Main caption"));
    // The backslash in the ini's path becomes a slash below the disc folder.
    EXPECT_EQ(cd.GetBackgroundPath(), disc.Path() + QStringLiteral("back/main.bmp"));
    EXPECT_EQ(cd.GetLines(),
              (std::vector<QString>{QStringLiteral("First"), QStringLiteral("Second")}));
    EXPECT_EQ(cd.GetLineFont().lfFaceName, QStringLiteral("Verdana"));
    EXPECT_EQ(cd.GetItemFont().lfFaceName, QStringLiteral("Tahoma"));
    EXPECT_EQ(cd.GetButtonFont().lfFaceName, QStringLiteral("Arial")); // Font1
    EXPECT_FALSE(cd.HasPreviousPage());

    cd.LoadPage(QStringLiteral("SUB"), PageDirection::kOpenPage);
    EXPECT_TRUE(cd.HasPreviousPage());
    EXPECT_EQ(cd.GetLanguageSection(), QStringLiteral("0x0409.SUB"));
    // 0x0409.SUB has no Caption, Back or Exit, so MAIN's texts are shown; SUB's empty background
    // key also keeps MAIN's picture.
    EXPECT_EQ(cd.GetCaption(), QStringLiteral("Main caption"));
    EXPECT_EQ(cd.GetBackText(), QStringLiteral("Main back"));
    EXPECT_EQ(cd.GetExitText(), QStringLiteral("Main exit"));
    EXPECT_EQ(cd.GetBackgroundPath(), disc.Path() + QStringLiteral("back/main.bmp"));
    EXPECT_EQ(cd.GetLines(), std::vector<QString>{QStringLiteral("Sub line")});
    // SUB names the font Big, so its line font equals what ParseFontText builds from Big's
    // definition.
    EXPECT_EQ(cd.GetLineFont(), ParseFontText(QStringLiteral("-20,0,FW_BOLD,Verdana")));
    EXPECT_EQ(cd.GetItemFont().lfFaceName, QStringLiteral("Tahoma"));

    cd.LoadPage(QStringLiteral("THIRD"), PageDirection::kOpenPage);
    EXPECT_EQ(cd.GetCaption(), QStringLiteral("Third caption"));
    EXPECT_EQ(cd.GetBackText(), QStringLiteral("Third back"));
    EXPECT_EQ(cd.GetExitText(), QStringLiteral("Third exit"));
    // No BcakgroundImage key: the default picture, not MAIN's.
    EXPECT_EQ(cd.GetBackgroundPath(), disc.Path() + QStringLiteral("main.bmp"));
    EXPECT_TRUE(cd.GetLines().empty());
    EXPECT_TRUE(cd.GetCurrentPage().items.empty());

    // An empty page name is ignored, so THIRD stays on top of the stack.
    cd.LoadPage(QString(), PageDirection::kOpenPage); // an empty name does nothing
    EXPECT_EQ(cd.GetCurrentPage().szPageName, QStringLiteral("THIRD"));

    // Going back rebuilds SUB with its own items, not THIRD's.
    cd.LoadPage(QStringLiteral("SUB"), PageDirection::kGoBack);
    EXPECT_EQ(cd.GetCurrentPage().szPageName, QStringLiteral("SUB"));
    EXPECT_EQ(cd.GetCurrentPage().items.front().szTarget, QStringLiteral("THIRD"));
    cd.LoadPage(QStringLiteral("MAIN"), PageDirection::kGoBack);
    EXPECT_FALSE(cd.HasPreviousPage());
    EXPECT_EQ(cd.GetCaption(), QStringLiteral("Main caption"));
    // Back on the bottom page never pops it.
    cd.LoadPage(QStringLiteral("MAIN"), PageDirection::kGoBack);
    EXPECT_EQ(cd.GetCurrentPage().szPageName, QStringLiteral("MAIN"));
}

// Blanks around names do not count, as with the profile functions: "0, SUB"
// opens the page SUB with its texts; integers may be written in hexadecimal.
TEST(CDTest, BlanksAroundTargetsAndHexIntegers)
{
    // Worked: 0x280 is 640 and " 0x1E0" with a leading blank is 480. ItemColorR=0x80 sets only red
    // to 128, leaving the default white's green and blue at 255.
    const DiscDir disc("[SETTING]\nWidth=0x280\nHeight= 0x1E0\nItemColorR=0x80\n"
                       "[MAIN]\nItemCount=0x3\nItem1=0, SUB \nItem2=1,  readme.txt\n"
                       "Item3=0,\tSUB\n"
                       "[0x0409.MAIN]\n"
                       "[SUB]\nLineCount=1\nItemCount=1\nItem1=1,x.txt\n"
                       "[0x0409.SUB]\nCaption=Sub page\nLine1=Sub line\nItem1=Sub item\n");
    CCD cd(disc.Path(), 0x0409);
    cd.LoadCDInfo();
    EXPECT_EQ(cd.GetWidth(), 640);
    EXPECT_EQ(cd.GetHeight(), 480);
    EXPECT_EQ(cd.GetItemColor(), QColor(0x80, 255, 255));
    cd.LoadPage(QStringLiteral("MAIN"), PageDirection::kFirstPage);
    const std::vector<MENU_ITEM> items = cd.GetCurrentPage().items;
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].szTarget, QStringLiteral("readme.txt"));
    // Items 0 and 2 carry blanks and a tab around SUB; each must open the same page. Going back
    // after each keeps MAIN as the starting page for the next round.
    for (const std::size_t i : {0u, 2u}) {
        EXPECT_EQ(items[i].szTarget, QStringLiteral("SUB"));
        cd.LoadPage(items[i].szTarget, PageDirection::kOpenPage);
        EXPECT_EQ(cd.GetLanguageSection(), QStringLiteral("0x0409.SUB"));
        EXPECT_EQ(cd.GetCaption(), QStringLiteral("Sub page"));
        EXPECT_EQ(cd.GetLines(), std::vector<QString>{QStringLiteral("Sub line")});
        ASSERT_EQ(cd.GetCurrentPage().items.size(), 1u);
        EXPECT_EQ(cd.GetCurrentPage().items[0].szText, QStringLiteral("Sub item"));
        cd.LoadPage(QStringLiteral("MAIN"), PageDirection::kGoBack);
    }
}

// Discs and the system their files come from do not tell upper from lower
// case: a name that does not exist as written is found in another case.
TEST(CDTest, DiscFilesFoundWithoutRegardToCase)
{
    QTemporaryDir dir;
    const QString root = dir.path() + u'/';
    using launchertest::WriteFile;
    // The ini, the picture and the setup file exist only in cases other than those cdinfo.ini's
    // lookup and the item paths use, so every lookup has to fall back to a search that ignores
    // case.
    WriteFile(root + QStringLiteral("CDINFO.INI"),
              "[MAIN]\nBcakgroundImage=Art\\Main.bmp\nItemCount=1\nItem1=1,drivers\\setup.exe\n"
              "[0x0409.MAIN]\nCaption=Upper case\n");
    WriteFile(root + QStringLiteral("ART/MAIN.BMP"), "BM");
    WriteFile(root + QStringLiteral("Drivers/Setup.EXE"), "#!/bin/sh\n");
    WriteFile(root + QStringLiteral("Docs/Read.txt"), "a");
    // Each pair differs only in case, which tests how a lookup chooses between several files that
    // match.
    WriteFile(root + QStringLiteral("Docs/read.TXT"), "b");
    WriteFile(root + QStringLiteral("Docs/Exact.txt"), "c");
    WriteFile(root + QStringLiteral("Docs/EXACT.TXT"), "d");

    CCD cd(root, 0x0409);
    cd.LoadCDInfo();
    EXPECT_EQ(cd.GetErrorCode(), 0);
    EXPECT_EQ(cd.GetIniPath(), root + QStringLiteral("CDINFO.INI"));
    cd.LoadPage(QStringLiteral("MAIN"), PageDirection::kFirstPage);
    EXPECT_EQ(cd.GetCaption(), QStringLiteral("Upper case"));
    EXPECT_EQ(cd.GetBackgroundPath(), root + QStringLiteral("ART/MAIN.BMP"));
    EXPECT_EQ(ResolveItemTarget(root, cd.GetCurrentPage().items.at(0)),
              root + QStringLiteral("Drivers/Setup.EXE"));

    struct Case {
        uint32_t type;
        const char* target;
        const char* expected; // below the disc folder; "" for outside
    };
    // Worked: "EXACT.TXT" sorts before "Exact.txt" because 'X' (0x58) comes before 'x' (0x78), and
    // "Read.txt" sorts before "read.TXT" for the same reason. A ".." part is resolved before the
    // search.
    const Case cases[] = {
        {0x01, "docs/exact.txt", "Docs/EXACT.TXT"},     // several match: the first in name order
        {0x01, "Docs/Exact.txt", "Docs/Exact.txt"},     // the exact name wins
        {0x01, "DOCS/READ.TXT", "Docs/Read.txt"},       //
        {0x01, "docs/missing.txt", "docs/missing.txt"}, // no match: as written
        {0x02, "drivers/SETUP.exe", "Drivers/Setup.EXE"},
        {0x01, "docs/../DRIVERS/setup.EXE", "Drivers/Setup.EXE"},
    };
    for (const Case& c : cases) {
        MENU_ITEM item;
        item.dwType = c.type;
        item.szTarget = QString::fromLatin1(c.target);
        EXPECT_EQ(ResolveItemTarget(root, item), root + QString::fromLatin1(c.expected))
            << c.target;
    }
    // Never out of the disc folder, whatever the case.
    EXPECT_EQ(FindIgnoringCase(root + QStringLiteral("Docs"), dir.path() + QStringLiteral("/ART")),
              dir.path() + QStringLiteral("/ART"));
}

TEST(CDTest, MissingPageSectionGivesEmptyPageWithDefaultFont)
{
    const DiscDir disc("[0x0409.MAIN]\n");
    CCD cd(disc.Path(), 0x0409);
    cd.LoadCDInfo();
    cd.LoadPage(QStringLiteral("MAIN"), PageDirection::kFirstPage);
    EXPECT_TRUE(cd.GetLines().empty());
    EXPECT_TRUE(cd.GetCurrentPage().items.empty());
    EXPECT_EQ(cd.GetLineFont(), cd.GetDefaultFont());
    EXPECT_EQ(cd.GetBackgroundPath(), disc.Path() + QStringLiteral("main.bmp"));
}

TEST(CDTest, MessagesJoinLinesAndCutAt511)
{
    // A line of 400 characters, so two of them overflow the joined limit.
    const QByteArray longLine(400, 'x');
    const DiscDir disc("[INFORMATION]\nExitLineCount=2\nAcrobatLineCount=3\n"
                       "BMAcrobatLineCount=1\n"
                       "[0x0409.MAIN]\n"
                       "[0x0409.INFORMATION]\nExitCaption=Leave\nAcrobatCaption=PDF\n"
                       "ExitLine1=Quit?\nExitLine2=Really.\n"
                       "AcrobatLine1=" +
                       longLine + "\nAcrobatLine2=" + longLine +
                       "\nAcrobatLine3=z\nBMAcrobatLine1=Second\n");
    CCD cd(disc.Path(), 0x0409);
    cd.LoadCDInfo();
    EXPECT_EQ(cd.GetExitCaption(), QStringLiteral("Leave"));
    EXPECT_EQ(cd.GetAcrobatCaption(), QStringLiteral("PDF"));
    // Each line is followed by a newline, including the last one.
    EXPECT_EQ(cd.GetExitMessage(), QStringLiteral("Quit?\nReally.\n"));
    EXPECT_EQ(cd.GetBMAcrobatMessage(), QStringLiteral("Second\n"));
    const QString acrobat = cd.GetAcrobatMessage();
    // Worked: 400 x and a newline make 401 units, and 110 more x of the second line reach 511. The
    // third line never appears.
    EXPECT_EQ(acrobat.size(), 511);
    EXPECT_EQ(acrobat, (QString(400, u'x') + u'\n' + QString(400, u'x')).left(511));
}

TEST(CDTest, HugeLineCountStaysBounded)
{
    // A count near the int limit must neither loop that often nor overflow.
    const DiscDir disc("[MAIN]\nLineCount=2000000000\n[0x0409.MAIN]\nLine1=a\n"
                       "[INFORMATION]\nExitLineCount=2000000000\n");
    CCD cd(disc.Path(), 0x0409);
    cd.LoadCDInfo();
    cd.LoadPage(QStringLiteral("MAIN"), PageDirection::kFirstPage);
    // Lines are capped at 511, and missing keys give empty lines, so the exit message is 511
    // newlines.
    EXPECT_EQ(cd.GetLines().size(), 511u);
    EXPECT_EQ(JoinLines(cd.GetLines(), CCD::kMaxJoinedText).size(), 511);
    EXPECT_EQ(cd.GetExitMessage(), QString(511, u'\n'));
}

TEST(CDTest, JoinLinesNeverSplitsACharacterPair)
{
    // Worked: 510 'a' and the pair make 512 units. A cut at 511 would fall between the two halves
    // of the pair, so the whole pair is dropped and 510 units remain.
    const QString clef = QString::fromUtf8("\xF0\x9D\x84\x9E"); // two UTF-16 units
    const QString joined = JoinLines({QString(510, u'a') + clef}, 511);
    EXPECT_EQ(joined, QString(510, u'a'));
}

// The item type decides the result. Types 0x01, 0x11 and 0x12 resolve below the disc folder, where
// a leading slash is taken as relative and ".." may not leave the folder. Type 0x02 returns the
// target as written. Types 0x00 and 0x03, an escaping path and an empty 0x02 target all give an
// empty string.
TEST(CDTest, PathsAreConfinedToTheDiscFolder)
{
    const QString disc = QStringLiteral("/media/cdrom/");
    struct Case {
        uint32_t type;
        const char* target;
        const char* expected;
    };
    const Case cases[] = {
        {0x01, "setup.exe", "/media/cdrom/setup.exe"},
        {0x11, "Docs\\Manual.pdf", "/media/cdrom/Docs/Manual.pdf"},
        {0x01, "docs/../readme.txt", "/media/cdrom/readme.txt"},
        {0x01, "../../etc/passwd", ""},
        {0x01, "/etc/passwd", "/media/cdrom/etc/passwd"},
        {0x01, "", "/media/cdrom"},
        {0x12, "readme.pdf", "/media/cdrom/readme.pdf"},
        {0x02, "/usr/share/doc/a.pdf", "/usr/share/doc/a.pdf"},
        {0x02, "https://example.com/x?a=1", "https://example.com/x?a=1"},
        {0x02, "", ""},
        {0x00, "SUB", ""},
        {0x03, "setup.exe", ""},
    };
    for (const Case& c : cases) {
        MENU_ITEM item;
        item.dwType = c.type;
        item.szTarget = QString::fromLatin1(c.target);
        EXPECT_EQ(ResolveItemTarget(disc, item), QString::fromLatin1(c.expected)) << c.target;
    }
    // The backslash turns into a slash, so this leaves the folder. "cdrom2" shares the folder
    // name's beginning, yet still counts as outside it.
    EXPECT_EQ(ResolveDiscPath(disc, QStringLiteral("..\\secret.bmp")), QString());
    EXPECT_EQ(ResolveDiscPath(disc, QStringLiteral("../cdrom2/x.bmp")), QString());
}

TEST(CDTest, Utf16FileWithByteOrderMark)
{
    QStringEncoder encoder(QStringEncoder::Utf16LE);
    const QString text = QStringLiteral("[SETTING]\r\nLanguage=0407\r\n[0x0407.MAIN]\r\n"
                                        "Caption=Menü\r\n[MAIN]\r\nItemCount=1\r\n"
                                        "Item1=1,Schließen.txt\r\n");
    // The ini is UTF-16LE with the byte order mark FF FE and CRLF line ends. Its Language line
    // also overrides the system's 0x0409.
    const DiscDir disc(QByteArray("\xFF\xFE", 2) + QByteArray(encoder(text)));
    CCD cd(disc.Path(), 0x0409);
    cd.LoadCDInfo();
    cd.LoadPage(QStringLiteral("MAIN"), PageDirection::kFirstPage);
    EXPECT_EQ(cd.GetLanguageCode(), QStringLiteral("0x0407"));
    EXPECT_EQ(cd.GetCaption(), QStringLiteral("Menü"));
    EXPECT_EQ(cd.GetCurrentPage().items.at(0).szTarget, QStringLiteral("Schließen.txt"));
}

TEST(LanguageTest, LocaleNamesToLanguageIdentifiers)
{
    // The codeset after '.' and the modifier after '@' are ignored. A known territory picks the
    // sublanguage (de_AT gives 0x0c07), an unknown territory keeps the base language (de_BE gives
    // 0x0407), and "zh" alone gives 0x0804. C, POSIX, an empty name and unknown names all give
    // 0x0409.
    const std::pair<const char*, LANGID> cases[] = {
        {"de_DE", 0x0407},
        {"de_DE.UTF-8", 0x0407},
        {"en_US.UTF-8", 0x0409},
        {"ja_JP.eucJP", 0x0411},
        {"zh_CN.UTF-8", 0x0804},
        {"zh_TW.UTF-8", 0x0404},
        {"zh_HK", 0x0c04},
        {"fr_CA", 0x0c0c},
        {"de_AT@euro", 0x0c07},
        {"en_GB", 0x0809},
        {"pt_BR", 0x0416},
        {"es_ES", 0x0c0a},
        {"de_BE", 0x0407},
        {"zh", 0x0804},
        {"C", 0x0409},
        {"POSIX", 0x0409},
        {"", 0x0409},
        {"xx_YY", 0x0409},
    };
    for (const auto& [name, id] : cases) {
        EXPECT_EQ(LanguageIdFromLocaleName(QString::fromLatin1(name)), id) << name;
    }
}

TEST(LanguageTest, SystemLanguageFromEnvironment)
{
    // An empty LC_MESSAGES is passed over in favour of LANG, and once LC_ALL is set it wins over
    // LANG.
    launchertest::ScopedEnv env;
    env.Unset("LC_ALL");
    env.Set("LC_MESSAGES", QString());
    env.Set("LANG", QStringLiteral("ja_JP.UTF-8"));
    EXPECT_EQ(SystemDefaultLanguageId(), 0x0411);
    env.Set("LC_ALL", QStringLiteral("de_DE.UTF-8"));
    EXPECT_EQ(SystemDefaultLanguageId(), 0x0407);
}

} // namespace
