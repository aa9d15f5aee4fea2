/*
 * Reads a font description of up to fourteen fields into a LOGFONT and turns a LOGFONT into a
 * QFont. The keyword tables give the named fields their values. KeywordValue looks a word up in
 * one of them and otherwise reads it as a number, and KeywordByte narrows that result for the
 * byte-sized fields. ParseFontText and MakeFont share nothing but the LOGFONT passed between them.
 */
#include "log_font.h"

#include "profile_file.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <array>
#include <utility>

namespace
{

using Keyword = std::pair<const char*, int>;

constexpr std::array kWeights{
    Keyword{"FW_DONTCARE", 0},     Keyword{"FW_THIN", 100},   Keyword{"FW_EXTRALIGHT", 200},
    Keyword{"FW_ULTRALIGHT", 200}, Keyword{"FW_LIGHT", 300},  Keyword{"FW_NORMAL", 400},
    Keyword{"FW_REGULAR", 400},    Keyword{"FW_MEDIUM", 500}, Keyword{"FW_SEMIBOLD", 600},
    Keyword{"FW_DEMIBOLD", 600},   Keyword{"FW_BOLD", 700},   Keyword{"FW_EXTRABOLD", 800},
    Keyword{"FW_ULTRABOLD", 800},  Keyword{"FW_HEAVY", 900},  Keyword{"FW_BLACK", 900},
};

constexpr std::array kBooleans{Keyword{"FALSE", 0}, Keyword{"TRUE", 1}};

constexpr std::array kCharSets{
    Keyword{"ANSI_CHARSET", 0},         Keyword{"DEFAULT_CHARSET", 1},
    Keyword{"SYMBOL_CHARSET", 2},       Keyword{"MAC_CHARSET", 77},
    Keyword{"SHIFTJIS_CHARSET", 128},   Keyword{"HANGEUL_CHARSET", 129},
    Keyword{"HANGUL_CHARSET", 129},     Keyword{"JOHAB_CHARSET", 130},
    Keyword{"GB2312_CHARSET", 134},     Keyword{"CHINESEBIG5_CHARSET", 136},
    Keyword{"GREEK_CHARSET", 161},      Keyword{"TURKISH_CHARSET", 162},
    Keyword{"VIETNAMESE_CHARSET", 163}, Keyword{"HEBREW_CHARSET", 177},
    Keyword{"ARABIC_CHARSET", 178},     Keyword{"BALTIC_CHARSET", 186},
    Keyword{"RUSSIAN_CHARSET", 204},    Keyword{"THAI_CHARSET", 222},
    Keyword{"EASTEUROPE_CHARSET", 238}, Keyword{"OEM_CHARSET", 255},
};

constexpr std::array kOutPrecisions{
    Keyword{"OUT_DEFAULT_PRECIS", 0},   Keyword{"OUT_STRING_PRECIS", 1},
    Keyword{"OUT_CHARACTER_PRECIS", 2}, Keyword{"OUT_STROKE_PRECIS", 3},
    Keyword{"OUT_TT_PRECIS", 4},        Keyword{"OUT_DEVICE_PRECIS", 5},
    Keyword{"OUT_RASTER_PRECIS", 6},    Keyword{"OUT_TT_ONLY_PRECIS", 7},
    Keyword{"OUT_OUTLINE_PRECIS", 8},   Keyword{"OUT_SCREEN_OUTLINE_PRECIS", 9},
    Keyword{"OUT_PS_ONLY_PRECIS", 10},
};

constexpr std::array kClipPrecisions{
    Keyword{"CLIP_DEFAULT_PRECIS", 0}, Keyword{"CLIP_CHARACTER_PRECIS", 1},
    Keyword{"CLIP_STROKE_PRECIS", 2},  Keyword{"CLIP_MASK", 15},
    Keyword{"CLIP_LH_ANGLES", 16},     Keyword{"CLIP_TT_ALWAYS", 32},
    Keyword{"CLIP_DFA_DISABLE", 64},   Keyword{"CLIP_EMBEDDED", 128},
};

constexpr std::array kQualities{
    Keyword{"DEFAULT_QUALITY", 0},
    Keyword{"DRAFT_QUALITY", 1},
    Keyword{"PROOF_QUALITY", 2},
    Keyword{"NONANTIALIASED_QUALITY", 3},
    Keyword{"ANTIALIASED_QUALITY", 4},
    Keyword{"CLEARTYPE_QUALITY", 5},
    Keyword{"CLEARTYPE_NATURAL_QUALITY", 6},
};

constexpr std::array kPitches{Keyword{"DEFAULT_PITCH", 0}, Keyword{"FIXED_PITCH", 1},
                              Keyword{"VARIABLE_PITCH", 2}, Keyword{"MONO_FONT", 8}};

template <std::size_t N>
int KeywordValue(const QString& word, const std::array<Keyword, N>& table)
{
    // Any case matches, so "fw_bold" and "FW_BOLD" both give 700.
    for (const auto& [name, value] : table) {
        if (word.compare(QLatin1String(name), Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    // A word outside the table is read as a number by ParseInt, and a negative result becomes 0.
    return std::max(CProfileFile::ParseInt(word), 0);
}

template <std::size_t N>
uint8_t KeywordByte(const QString& word, const std::array<Keyword, N>& table)
{
    // Conversion to uint8_t keeps the low eight bits, so a number above 255 wraps: 300 becomes 44.
    return static_cast<uint8_t>(KeywordValue(word, table));
}

} // namespace

LOGFONT ParseFontText(const QString& text)
{
    // The pattern is built once. A run of separators splits only once, and SkipEmptyParts drops
    // empty leading or trailing pieces, so ",,-10" yields -10 as the height.
    static const QRegularExpression separators(QStringLiteral("[, \\n]+"));
    QStringList fields = text.split(separators, Qt::SkipEmptyParts);
    // Padding to 14 keeps the fixed indexes below in range, and padded fields are empty strings.
    // Fields past the fourteenth stay in the list but are never read.
    fields.resize(std::max<qsizetype>(fields.size(), 14));

    LOGFONT lf;
    lf.lfHeight = CProfileFile::ParseInt(fields[0]);
    lf.lfWidth = CProfileFile::ParseInt(fields[1]);
    lf.lfWeight = KeywordValue(fields[2], kWeights);
    // A face name cannot contain a space here, since a space ends the field. Longer names are cut
    // to 31 characters.
    lf.lfFaceName = fields[3].left(31);
    lf.lfEscapement = CProfileFile::ParseInt(fields[4]);
    lf.lfOrientation = CProfileFile::ParseInt(fields[5]);
    lf.lfItalic = KeywordByte(fields[6], kBooleans);
    lf.lfUnderline = KeywordByte(fields[7], kBooleans);
    lf.lfStrikeOut = KeywordByte(fields[8], kBooleans);
    lf.lfCharSet = KeywordByte(fields[9], kCharSets);
    lf.lfOutPrecision = KeywordByte(fields[10], kOutPrecisions);
    lf.lfClipPrecision = KeywordByte(fields[11], kClipPrecisions);
    lf.lfQuality = KeywordByte(fields[12], kQualities);
    lf.lfPitchAndFamily = KeywordByte(fields[13], kPitches);
    return lf;
}

QFont MakeFont(const LOGFONT& lf)
{
    QFont font;
    if (!lf.lfFaceName.isEmpty()) {
        font.setFamilies({lf.lfFaceName});
    }
    // A height of 0 leaves the toolkit's size. The default description's -10 gives 10 pixels, a
    // positive 16 gives 16 * 7 / 8 = 14, and 1 gives 0, which is raised to 1.
    if (lf.lfHeight < 0) {
        font.setPixelSize(-lf.lfHeight);
    } else if (lf.lfHeight > 0) {
        // A positive height is the cell height, of which the character height
        // is roughly seven eighths.
        font.setPixelSize(std::max(1, lf.lfHeight * 7 / 8));
    }
    if (lf.lfWeight > 0) {
        // Windows weights and the toolkit's Weight values share the 100 to 900 scale (700 is bold
        // in both), so the number passes through after clamping. A weight of 0 (FW_DONTCARE)
        // becomes Normal.
        font.setWeight(static_cast<QFont::Weight>(std::clamp(lf.lfWeight, 1, 1000)));
    } else {
        font.setWeight(QFont::Normal);
    }
    font.setItalic(lf.lfItalic != 0);
    font.setUnderline(lf.lfUnderline != 0);
    font.setStrikeOut(lf.lfStrikeOut != 0);
    // Only the low two bits are tested, so FIXED_PITCH (1) sets fixed pitch while MONO_FONT (8)
    // alone, whose low bits are 0, does not.
    if ((lf.lfPitchAndFamily & 0x03) == 1) {
        font.setFixedPitch(true);
        font.setStyleHint(QFont::Monospace);
    }
    // NONANTIALIASED_QUALITY (3) turns smoothing off, and ANTIALIASED_QUALITY and both CLEARTYPE
    // values (4 to 6) ask for it. Lower values leave the toolkit's default.
    if (lf.lfQuality == 3) {
        font.setStyleStrategy(QFont::NoAntialias);
    } else if (lf.lfQuality >= 4) {
        font.setStyleStrategy(QFont::PreferAntialias);
    }
    return font;
}
