// The font text of cdinfo.ini and its conversion into a Qt font.
#include "log_font.h"

#include "launcher_test_util.h"

#include <gtest/gtest.h>

#include <QFontInfo>

#include <functional>

namespace
{

// The default font text parses to a height of -10, a weight of 700 and the face Arial, with every
// other field left as in a default-constructed LOGFONT.
TEST(LogFontTest, DefaultFontText)
{
    const LOGFONT lf = ParseFontText(QString::fromLatin1(kDefaultFontText));
    LOGFONT expected;
    expected.lfHeight = -10;
    expected.lfWeight = 700;
    expected.lfFaceName = QStringLiteral("Arial");
    EXPECT_EQ(lf, expected);
}

TEST(LogFontTest, FieldsInOrderWithSeparatorsAndMissingFields)
{
    // A run of separators, here ", ,," and a newline, counts as one break, so FW_SEMIBOLD is the
    // third field. Keywords match in any case ("true", "cleartype_quality"). The surplus "99
    // extra" after the fourteenth field does not disturb the fields checked below.
    const LOGFONT lf = ParseFontText(QStringLiteral(
        "12, 5 ,,FW_SEMIBOLD\nTahoma 900 450 TRUE true 1 GREEK_CHARSET OUT_TT_PRECIS "
        "CLIP_EMBEDDED cleartype_quality VARIABLE_PITCH 99 extra"));
    EXPECT_EQ(lf.lfHeight, 12);
    EXPECT_EQ(lf.lfWidth, 5);
    EXPECT_EQ(lf.lfWeight, 600);
    EXPECT_EQ(lf.lfFaceName, QStringLiteral("Tahoma"));
    EXPECT_EQ(lf.lfEscapement, 900);
    EXPECT_EQ(lf.lfOrientation, 450);
    EXPECT_EQ(lf.lfItalic, 1);
    EXPECT_EQ(lf.lfUnderline, 1);
    EXPECT_EQ(lf.lfStrikeOut, 1);
    EXPECT_EQ(lf.lfCharSet, 161);
    EXPECT_EQ(lf.lfOutPrecision, 4);
    EXPECT_EQ(lf.lfClipPrecision, 128);
    EXPECT_EQ(lf.lfQuality, 5);
    EXPECT_EQ(lf.lfPitchAndFamily, 2);

    // A word that is no keyword reads as a number, and fields not given are 0.
    LOGFONT expected;
    // "bold" lacks the FW_ prefix, so it is no keyword and reads as the number 0.
    expected.lfHeight = -12;
    expected.lfFaceName = QStringLiteral("Verdana");
    EXPECT_EQ(ParseFontText(QStringLiteral("-12,0,bold,Verdana")), expected);
    // An empty text gives an all-default LOGFONT.
    EXPECT_EQ(ParseFontText(QString()), LOGFONT());
    // Numbers are decimal only: "0x10" gives a height of 0, and "-0x20" a width of 0 whatever its
    // sign.
    EXPECT_EQ(ParseFontText(QStringLiteral("0x10,0X20")).lfHeight, 0);
    EXPECT_EQ(ParseFontText(QStringLiteral("0x10,-0x20")).lfWidth, 0);
}

// Every keyword of every keyword field, and the numbers they fall back to.
TEST(LogFontTest, EveryKeywordAndNumberFallback)
{
    // Each case puts one word into one field and expects one value back. For weight and the byte
    // fields, negative numbers ("-5", "-1") and non-keywords ("bold", "x") fall back to 0.
    struct Case {
        int field; // 1-based position in the font text
        const char* text;
        int value;
    };
    const Case cases[] = {
        {3, "FW_DONTCARE", 0},
        {3, "FW_THIN", 100},
        {3, "FW_EXTRALIGHT", 200},
        {3, "FW_ULTRALIGHT", 200},
        {3, "FW_LIGHT", 300},
        {3, "FW_NORMAL", 400},
        {3, "FW_REGULAR", 400},
        {3, "FW_MEDIUM", 500},
        {3, "FW_SEMIBOLD", 600},
        {3, "FW_DEMIBOLD", 600},
        {3, "fw_bold", 700},
        {3, "FW_EXTRABOLD", 800},
        {3, "FW_ULTRABOLD", 800},
        {3, "FW_HEAVY", 900},
        {3, "FW_BLACK", 900},
        {3, "550", 550},
        {3, "-5", 0},
        {3, "bold", 0},
        {3, "0x190", 0}, // numbers are decimal only, unlike the profile's integers
        {10, "0x80", 0}, //
        {7, "FALSE", 0},
        {7, "TRUE", 1},
        {8, "True", 1},
        {9, "TRUE", 1},
        {9, "7", 7},
        {7, "-1", 0},
        {10, "ANSI_CHARSET", 0},
        {10, "DEFAULT_CHARSET", 1},
        {10, "SYMBOL_CHARSET", 2},
        {10, "MAC_CHARSET", 77},
        {10, "SHIFTJIS_CHARSET", 128},
        {10, "HANGEUL_CHARSET", 129},
        {10, "HANGUL_CHARSET", 129},
        {10, "JOHAB_CHARSET", 130},
        {10, "GB2312_CHARSET", 134},
        {10, "CHINESEBIG5_CHARSET", 136},
        {10, "GREEK_CHARSET", 161},
        {10, "TURKISH_CHARSET", 162},
        {10, "VIETNAMESE_CHARSET", 163},
        {10, "HEBREW_CHARSET", 177},
        {10, "ARABIC_CHARSET", 178},
        {10, "BALTIC_CHARSET", 186},
        {10, "RUSSIAN_CHARSET", 204},
        {10, "THAI_CHARSET", 222},
        {10, "EASTEUROPE_CHARSET", 238},
        {10, "OEM_CHARSET", 255},
        {10, "186", 186},
        {11, "OUT_DEFAULT_PRECIS", 0},
        {11, "OUT_STRING_PRECIS", 1},
        {11, "OUT_CHARACTER_PRECIS", 2},
        {11, "OUT_STROKE_PRECIS", 3},
        {11, "OUT_TT_PRECIS", 4},
        {11, "OUT_DEVICE_PRECIS", 5},
        {11, "OUT_RASTER_PRECIS", 6},
        {11, "OUT_TT_ONLY_PRECIS", 7},
        {11, "OUT_OUTLINE_PRECIS", 8},
        {11, "OUT_SCREEN_OUTLINE_PRECIS", 9},
        {11, "OUT_PS_ONLY_PRECIS", 10},
        {12, "CLIP_DEFAULT_PRECIS", 0},
        {12, "CLIP_CHARACTER_PRECIS", 1},
        {12, "CLIP_STROKE_PRECIS", 2},
        {12, "CLIP_MASK", 15},
        {12, "CLIP_LH_ANGLES", 16},
        {12, "CLIP_TT_ALWAYS", 32},
        {12, "CLIP_DFA_DISABLE", 64},
        {12, "CLIP_EMBEDDED", 128},
        {13, "DEFAULT_QUALITY", 0},
        {13, "DRAFT_QUALITY", 1},
        {13, "PROOF_QUALITY", 2},
        {13, "NONANTIALIASED_QUALITY", 3},
        {13, "ANTIALIASED_QUALITY", 4},
        {13, "CLEARTYPE_QUALITY", 5},
        {13, "CLEARTYPE_NATURAL_QUALITY", 6},
        {14, "DEFAULT_PITCH", 0},
        {14, "FIXED_PITCH", 1},
        {14, "VARIABLE_PITCH", 2},
        {14, "MONO_FONT", 8},
        {14, "x", 0},
    };
    // The table is indexed by the 1-based field number, so slot 0 is unused. The nullptr slots are
    // fields the case table never names: height, width, face, escapement and orientation. A case
    // naming one of them would throw std::bad_function_call.
    const std::function<int(const LOGFONT&)> fields[] = {
        nullptr,
        nullptr,
        nullptr,
        [](const LOGFONT& lf) { return lf.lfWeight; },
        nullptr,
        nullptr,
        nullptr,
        [](const LOGFONT& lf) { return int(lf.lfItalic); },
        [](const LOGFONT& lf) { return int(lf.lfUnderline); },
        [](const LOGFONT& lf) { return int(lf.lfStrikeOut); },
        [](const LOGFONT& lf) { return int(lf.lfCharSet); },
        [](const LOGFONT& lf) { return int(lf.lfOutPrecision); },
        [](const LOGFONT& lf) { return int(lf.lfClipPrecision); },
        [](const LOGFONT& lf) { return int(lf.lfQuality); },
        [](const LOGFONT& lf) { return int(lf.lfPitchAndFamily); },
    };
    for (const Case& c : cases) {
        // Fourteen "0" fields are built with the one under test replaced. For example, {10,
        // "GREEK_CHARSET"} gives nine zeros, then GREEK_CHARSET, then four zeros. The face field
        // then reads "0", which no checked field depends on.
        QStringList text(14, QStringLiteral("0"));
        text[c.field - 1] = QString::fromLatin1(c.text);
        const LOGFONT lf = ParseFontText(text.join(u','));
        EXPECT_EQ(fields[c.field](lf), c.value) << "field " << c.field << " " << c.text;
    }
}

// A face of 40 characters keeps its first 31, the same bound the fuzz target checks.
TEST(LogFontTest, FaceNameIsCutAt31Characters)
{
    const QString face(40, u'F');
    EXPECT_EQ(ParseFontText(QStringLiteral("0,0,0,") + face).lfFaceName, QString(31, u'F'));
}

TEST(LogFontTest, MakeFontTakesHeightWeightAndStyles)
{
    // A QApplication must exist before QFont is used; App() creates it once on the offscreen
    // platform.
    launchertest::App();
    // A negative height of -17 becomes a pixel size of 17, and TRUE in fields 7 to 9 sets italic,
    // underline and strike-out.
    LOGFONT lf = ParseFontText(QStringLiteral("-17,0,FW_BOLD,Arial,0,0,TRUE,TRUE,TRUE"));
    QFont font = MakeFont(lf);
    EXPECT_EQ(font.pixelSize(), 17);
    EXPECT_EQ(font.weight(), QFont::Bold);
    EXPECT_TRUE(font.italic());
    EXPECT_TRUE(font.underline());
    EXPECT_TRUE(font.strikeOut());
    EXPECT_EQ(font.families(), QStringList{QStringLiteral("Arial")});

    // A weight of 0 (FW_DONTCARE) maps to QFont::Normal.
    font = MakeFont(ParseFontText(QStringLiteral("0,0,FW_DONTCARE")));
    EXPECT_EQ(font.weight(), QFont::Normal);
    EXPECT_FALSE(font.italic());
    // A positive height is not taken as the pixel size: 16 gives 14 pixels, unlike the negative
    // case above.
    EXPECT_EQ(MakeFont(ParseFontText(QStringLiteral("16"))).pixelSize(), 14);
}

} // namespace
