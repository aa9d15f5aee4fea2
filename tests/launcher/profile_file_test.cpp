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
        {"PAGE", "item1", 4, "1,s"},      // cut to the buffer less one
        {"SETTING", "Missing", 4, "def"}, // the default is cut too
    };
    for (const StringCase& c : cases) {
        EXPECT_EQ(profile.GetString(QString::fromLatin1(c.section), QString::fromLatin1(c.key),
                                    QStringLiteral("default"), c.size),
                  QString::fromUtf8(c.expected))
            << c.section << "/" << c.key;
    }
}

TEST(ProfileFileTest, GetIntReadsLeadingDecimalNumber)
{
    const CProfileFile profile = Parse("[S]\nA=42\nB=-7\nC=12px\nD=abc\nE=\nF= +3\n"
                                       "G=99999999999\nH=0x10\n");
    const std::pair<const char*, int> cases[] = {
        {"A", 42}, {"B", -7},         {"C", 12}, {"D", 0},       {"E", 5},
        {"F", 3},  {"G", 2147483647}, {"H", 0},  {"Missing", 5},
    };
    for (const auto& [key, expected] : cases) {
        EXPECT_EQ(profile.GetInt(QStringLiteral("S"), QString::fromLatin1(key), 5), expected)
            << key;
    }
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

TEST(ProfileFileTest, FileWithoutMarkThatIsNoUtf8ReadsAsLatin1)
{
    const CProfileFile profile = Parse("[S]\nK=Gr\xfc\xdf"
                                       "e\n");
    EXPECT_EQ(profile.GetString(QStringLiteral("S"), QStringLiteral("K"), QString(), 256),
              QStringLiteral("Grüße"));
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
