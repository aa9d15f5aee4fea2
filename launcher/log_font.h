// Font description of cdinfo.ini: the fields of a Windows LOGFONT written as
// text, and its conversion into a Qt font.
#pragma once

#include <QFont>
#include <QString>

#include <cstdint>

struct LOGFONT {
    int32_t lfHeight = 0;
    int32_t lfWidth = 0;
    int32_t lfEscapement = 0;
    int32_t lfOrientation = 0;
    int32_t lfWeight = 0;
    uint8_t lfItalic = 0;
    uint8_t lfUnderline = 0;
    uint8_t lfStrikeOut = 0;
    uint8_t lfCharSet = 0;
    uint8_t lfOutPrecision = 0;
    uint8_t lfClipPrecision = 0;
    uint8_t lfQuality = 0;
    uint8_t lfPitchAndFamily = 0;
    QString lfFaceName; // at most 31 characters

    bool operator==(const LOGFONT&) const = default;
};

// The font every page falls back to.
inline constexpr const char* kDefaultFontText =
    "-10,0,FW_BOLD,Arial,0,0,FALSE,FALSE,FALSE,ANSI_CHARSET,OUT_DEFAULT_PRECIS,"
    "CLIP_DEFAULT_PRECIS,DEFAULT_QUALITY,DEFAULT_PITCH";

// Up to 14 fields separated by commas, spaces or line feeds (runs of
// separators count as one), in the order height, width, weight, face name,
// escapement, orientation, italic, underline, strike-out, character set,
// output precision, clipping precision, quality, pitch and family. Missing
// fields are 0, further fields are ignored. Keyword fields accept their
// keywords (any case) or a decimal number; a negative number or a word that is
// neither reads as 0.
LOGFONT ParseFontText(const QString& text);

// The Qt font for a LOGFONT: the height in pixels (the character height for a
// negative value, the cell height for a positive one, the toolkit's size for
// 0), weight, italic, underline, strike-out, face name, fixed pitch and
// anti-aliasing. Escapement, orientation, character set and precisions have
// no counterpart and are ignored.
QFont MakeFont(const LOGFONT& lf);
