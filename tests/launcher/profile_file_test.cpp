// The cdinfo.ini reader against the rules of the Windows profile functions.
#include "profile_file.h"

#include <gtest/gtest.h>

#include <QStringEncoder>

namespace
{

CProfileFile Parse(const QByteArray& text)
{
    CProfileFile profile;
    profile.LoadFromBytes(text);
    return profile;
}

const QByteArray kIni = "; comment line\n"
                        "[Setting]\r\n"
                        "  Width = 640  \r\n"
                        "Quoted=\"  a b  \"\n"
                        "Single='x'\n"
                        "Inline=1 ; not a comment\n"
                        "Empty=\n"
                        "width=999\n"
                        "NoEquals\n"
                        "[page]\n"
                        "Item1=1,setup.exe\n"
                        "[SETTING]\n"
                        "Height=480\n";

struct StringCase {
    const char* section;
    const char* key;
    int size;
    const char* expected;
};

TEST(ProfileFileTest, GetStringFollowsProfileRules)
{
    const CProfileFile profile = Parse(kIni);
    const StringCase cases[] = {
        {"SETTING", "WIDTH", 256, "640"},      // names without regard to case, blanks trimmed
        {"setting", "Width", 256, "640"},      // the first of duplicated keys
        {"SETTING", "Quoted", 256, "  a b  "}, // surrounding quotes removed
        {"SETTING", "Single", 256, "x"},       //
        {"SETTING", "Inline", 256, "1 ; not a comment"},
        {"SETTING", "Empty", 256, ""},           // present and empty: no default
        {"SETTING", "Missing", 256, "default"},  // missing key: the default
        {"SETTING", "NoEquals", 256, "default"}, // a line without '=' is no key
        {"SETTING", "Height", 256, "default"},   // the first of duplicated sections
        {"Nowhere", "Width", 256, "default"},    // missing section
        {"PAGE", "item1", 256, "1,setup.exe"},
        {"PAGE", "item1", 4, "1,s"},                // cut to the buffer less one
        {"SETTING", "Missing", 4, "def"},           // the default is cut too
        {" PAGE ", "\tItem1 ", 256, "1,setup.exe"}, // requested names are trimmed too
        {"\tSETTING", " Width", 256, "640"},        //
        {"PA GE", "Item1", 256, "default"},         // inner blanks count
    };
    for (const StringCase& c : cases) {
        EXPECT_EQ(profile.GetString(QString::fromLatin1(c.section), QString::fromLatin1(c.key),
                                    QStringLiteral("default"), c.size),
                  QString::fromUtf8(c.expected))
            << c.section << "/" << c.key;
    }
}

// Integers as the profile functions read them: decimal, or hexadecimal after
// "0x"; reading stops at the first character that is no digit.
TEST(ProfileFileTest, GetIntReadsDecimalOrHexNumber)
{
    const CProfileFile profile =
        Parse("[S]\nA=42\nB=-7\nC=12px\nD=abc\nE=\nF= +3\nG=99999999999\n"
              "H=0x10\nI=0X1f\nJ=-0x10\nK=0xFFFFFFFF\nL=0x123456789\nM=0x\nN=0xg1\n"
              "O=0x1Fz\nP=010\nQ=+0x7fffffff\nR=0 x10\n");
    const std::pair<const char*, int> cases[] = {
        {"A", 42}, {"B", -7},         {"C", 12}, {"D", 0},       {"E", 5},
        {"F", 3},  {"G", 2147483647}, {"H", 16}, {"I", 31},      {"J", -16},
        {"K", -1}, {"L", -1},         {"M", 0},  {"N", 0},       {"O", 31},
        {"P", 10}, {"Q", 2147483647}, {"R", 0},  {"Missing", 5},
    };
    for (const auto& [key, expected] : cases) {
        EXPECT_EQ(profile.GetInt(QStringLiteral("S"), QString::fromLatin1(key), 5), expected)
            << key;
    }
    EXPECT_EQ(profile.GetInt(QStringLiteral(" S "), QStringLiteral(" H\t"), 5), 16);
}

TEST(ProfileFileTest, ReadsUtf16WithByteOrderMarkAndUtf8)
{
    const QString text = QStringLiteral("[0x0407.MAIN]\r\nLine1=Schließen – Grüße\r\n");
    QStringEncoder le(QStringEncoder::Utf16LE);
    QStringEncoder be(QStringEncoder::Utf16BE);
    const QByteArray files[] = {
        QByteArray("\xFF\xFE", 2) + QByteArray(le(text)),
        QByteArray("\xFE\xFF", 2) + QByteArray(be(text)),
        QByteArray("\xEF\xBB\xBF") + text.toUtf8(),
        text.toUtf8(),
    };
    for (const QByteArray& bytes : files) {
        const CProfileFile profile = Parse(bytes);
        EXPECT_EQ(profile.GetString(QStringLiteral("0x0407.main"), QStringLiteral("LINE1"),
                                    QString(), 256),
                  QStringLiteral("Schließen – Grüße"));
        EXPECT_EQ(profile.SectionNames(8192), QStringList{QStringLiteral("0x0407.MAIN")});
    }
}

// A file without a byte-order mark that is not UTF-8 was written in the
// Windows code page: its typographic characters must survive.
TEST(ProfileFileTest, FileWithoutMarkThatIsNoUtf8ReadsAsWindows1252)
{
    const CProfileFile profile =
        Parse("[S]\nK=Gr\xfc\xdf"
              "e \x93quoted\x94 \x91single\x92 \x96 \x97 \x85 \x80 "
              "\x84low\x93 \x99 \x8a\x9a \x8c\x9c \x9f \x81\x8d\x8f\x90\x9d\n");
    EXPECT_EQ(profile.GetString(QStringLiteral("S"), QStringLiteral("K"), QString(), 256),
              QString::fromUtf8("Grüße “quoted” ‘single’ – — … € „low“ ™ Šš Œœ Ÿ ") + QChar(0x81) +
                  QChar(0x8D) + QChar(0x8F) + QChar(0x90) + QChar(0x9D));
    // Every byte of 0xA0 and above is the Latin-1 character of the same value.
    QByteArray high;
    for (int b = 0xA0; b <= 0xFF; ++b) {
        high += static_cast<char>(b);
    }
    const QString decoded = CProfileFile::DecodeText(QByteArray("\x80") + high);
    ASSERT_EQ(decoded.size(), 1 + high.size());
    for (int b = 0xA0; b <= 0xFF; ++b) {
        EXPECT_EQ(decoded[1 + b - 0xA0].unicode(), b);
    }
}

TEST(ProfileFileTest, SectionNamesKeepCaseAndStopAtBufferSize)
{
    const CProfileFile profile = Parse("[0x0409.main]\n[ SETTING ]\n[Abcdef]\n");
    EXPECT_EQ(profile.SectionNames(8192),
              (QStringList{QStringLiteral("0x0409.main"), QStringLiteral("SETTING"),
                           QStringLiteral("Abcdef")}));
    // 12 + 8 characters fill 20 of the 23 usable places; the last name is cut.
    EXPECT_EQ(profile.SectionNames(24),
              (QStringList{QStringLiteral("0x0409.main"), QStringLiteral("SETTING"),
                           QStringLiteral("Ab")}));
}

TEST(ProfileFileTest, MissingFileFailsToLoad)
{
    CProfileFile profile;
    EXPECT_FALSE(profile.Load(QStringLiteral("/nonexistent/cdinfo.ini")));
}

} // namespace
