/*
 * Parses an initialisation file into an ordered list of sections, each holding its key/value pairs
 * in file order, and answers lookups with the profile rules. Load or LoadFromBytes fills
 * m_sections after DecodeText has turned the bytes into text. GetString, GetInt and SectionNames
 * only read that list, so they see whatever the last load left. GetInt reads through GetString
 * with a 30-character buffer and then ParseProfileInt, which hands decimal text on to ParseInt.
 */
#include "profile_file.h"

#include <QFile>
#include <QStringDecoder>

#include <algorithm>
#include <climits>
#include <cstdint>

bool CProfileFile::Load(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened also drops the sections of any earlier load, so later lookups
    // give the caller's defaults.
    if (!file.open(QIODevice::ReadOnly)) {
        m_sections.clear();
        return false;
    }
    // The result only tells whether the file opened; whatever readAll returns is parsed.
    LoadFromBytes(file.readAll());
    return true;
}

QString CProfileFile::DecodeText(const QByteArray& bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    // A byte-order mark chooses the decoder and is left out of the text; UTF-16LE is tested first,
    // then UTF-16BE, then UTF-8.
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        QStringDecoder decoder(QStringDecoder::Utf16LE);
        return decoder(bytes.mid(2));
    }
    if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
        QStringDecoder decoder(QStringDecoder::Utf16BE);
        return decoder(bytes.mid(2));
    }
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        QStringDecoder decoder(QStringDecoder::Utf8);
        return decoder(bytes.mid(3));
    }
    // Without a mark the whole file is tried as UTF-8, and a single invalid sequence makes the
    // whole file be read again as Windows-1252, not just the bad part.
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    if (decoder.hasError()) {
        return DecodeWindows1252(bytes);
    }
    return text;
}

QString CProfileFile::DecodeWindows1252(const QByteArray& bytes)
{
    // 0x80 to 0x9F hold the typographic characters (quotes, dashes, ellipsis,
    // euro sign); the five unassigned codes map to the control characters of
    // the same value, as Windows converts them. Every other byte is Latin-1.
    static constexpr char16_t kHigh[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    QString text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes below 0x80 and from 0xA0 up equal their code points, so only the 32-byte gap goes
        // through the table: byte 0x85 takes kHigh[0x85 - 0x80], the sixth entry.
        text += (byte >= 0x80 && byte <= 0x9F) ? QChar(kHigh[byte - 0x80]) : QChar(byte);
    }
    return text;
}

namespace
{

// Only one pair of matching quotes around the whole value is removed; a lone quote or a mismatched
// pair such as "abc' stays as it is.
QString StripQuotes(const QString& value)
{
    if (value.size() >= 2) {
        const QChar first = value.front();
        if ((first == u'"' || first == u'\'') && value.back() == first) {
            return value.mid(1, value.size() - 2);
        }
    }
    return value;
}

} // namespace

void CProfileFile::LoadFromBytes(const QByteArray& bytes)
{
    // Each load starts from an empty list, so nothing of a previous file survives.
    m_sections.clear();
    const QString text = DecodeText(bytes);
    Section* current = nullptr;
    qsizetype pos = 0;
    while (pos < text.size()) {
        qsizetype end = pos;
        // A line ends at CR or at LF; with CRLF the LF starts an empty line that the empty-line
        // test below skips.
        while (end < text.size() && text[end] != u'\n' && text[end] != u'\r') {
            ++end;
        }
        const QString line = text.mid(pos, end - pos).trimmed();
        pos = end + 1;
        // Only lines whose first non-blank character is ';' are comments; a ';' later in a line is
        // part of the value.
        if (line.isEmpty() || line.front() == u';') {
            continue;
        }
        if (line.front() == u'[') {
            // A header without ']' takes the rest of the line as its name, so "[SUB" names section
            // SUB; text after ']' is ignored.
            qsizetype close = line.indexOf(u']');
            if (close < 0) {
                close = line.size();
            }
            // Duplicate sections are all stored, but FindSection returns the first, so keys of a
            // later duplicate are never found. current is taken after push_back because the push
            // may move the vector's elements.
            m_sections.push_back(Section{line.mid(1, close - 1).trimmed(), {}});
            current = &m_sections.back();
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        // Lines before the first header, lines without '=' and lines starting with '=' (empty key)
        // are dropped.
        if (current == nullptr || eq <= 0) {
            continue;
        }
        // Only the first '=' splits, so "a=b=c" gives key a and value b=c; duplicate keys are all
        // stored and GetString returns the first.
        current->entries.emplace_back(line.left(eq).trimmed(),
                                      StripQuotes(line.mid(eq + 1).trimmed()));
    }
}

const CProfileFile::Section* CProfileFile::FindSection(const QString& name) const
{
    for (const Section& section : m_sections) {
        if (section.strName.compare(name, Qt::CaseInsensitive) == 0) {
            return &section;
        }
    }
    return nullptr;
}

QString CProfileFile::GetString(const QString& section, const QString& key, const QString& def,
                                int nSize) const
{
    // The requested names are trimmed like the names in the file, so that
    // " SUB" finds [SUB].
    const int keep = nSize > 0 ? nSize - 1 : 0;
    // keep is nSize - 1, or 0 for nSize of 0 or less: nSize 5 returns at most 4 characters, and
    // the default is cut the same way.
    if (const Section* found = FindSection(section.trimmed())) {
        const QString wanted = key.trimmed();
        for (const auto& [name, value] : found->entries) {
            if (name.compare(wanted, Qt::CaseInsensitive) == 0) {
                return value.left(keep);
            }
        }
    }
    return def.left(keep);
}

int CProfileFile::ParseInt(const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        // Digits are still consumed once the value passes INT_MAX + 1, but no longer change it, so
        // the long long cannot overflow and the result saturates: "99999999999" gives INT_MAX,
        // "-99999999999" gives INT_MIN, "-2147483648" gives INT_MIN exactly.
        if (value <= static_cast<long long>(INT_MAX) + 1) {
            value = value * 10 + (text[i].unicode() - u'0');
        }
    }
    if (negative) {
        value = -value;
    }
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

int CProfileFile::ParseProfileInt(const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) {
        ++i;
    }
    qsizetype digits = i;
    if (digits < text.size() && (text[digits] == u'-' || text[digits] == u'+')) {
        ++digits;
    }
    // Anything other than a 0 followed by x or X right after the optional sign is decimal;
    // ParseInt then reads "0y" as 0 and handles the sign itself.
    if (digits + 1 >= text.size() || text[digits] != u'0' ||
        (text[digits + 1] != u'x' && text[digits + 1] != u'X')) {
        return ParseInt(text);
    }
    // "0x" and hexadecimal digits up to the first other character; the value
    // is a 32-bit pattern (0xFFFFFFFF reads as -1), larger values saturate.
    uint64_t value = 0;
    for (qsizetype k = digits + 2; k < text.size(); ++k) {
        const char16_t u = text[k].toLower().unicode();
        unsigned digit = 0;
        if (u >= u'0' && u <= u'9') {
            digit = u - u'0';
        } else if (u >= u'a' && u <= u'f') {
            digit = u - u'a' + 10;
        } else {
            break;
        }
        // Clamping at every step keeps value at most UINT32_MAX, so value * 16 cannot overflow;
        // "0x1FFFFFFFF" becomes 0xFFFFFFFF, read as -1. "0x" without digits gives 0.
        value = std::min<uint64_t>(value * 16 + digit, UINT32_MAX);
    }
    // text[i] is the sign position; a minus negates modulo 2^32, so "-0x1" gives pattern
    // 0xFFFFFFFF and -1, while "-0xFFFFFFFF" gives 1.
    const auto pattern = static_cast<uint32_t>(text[i] == u'-' ? 0u - value : value);
    return static_cast<int32_t>(pattern);
}

int CProfileFile::GetInt(const QString& section, const QString& key, int def) const
{
    // At most 29 characters reach the parser; an empty value, present or not, gives def.
    const QString value = GetString(section, key, QString(), 30);
    if (value.isEmpty()) {
        return def;
    }
    return ParseProfileInt(value);
}

QStringList CProfileFile::SectionNames(int nSize) const
{
    // Each name takes its length plus a terminating zero; the list ends with
    // a second zero. A name that does not fit is cut, as the buffer would be.
    QStringList names;
    // One place is kept for the list's closing zero. With nSize 10 and sections AB and CDEFGH, AB
    // uses 3 of the 9 places, CDEFGH needs 7 of the remaining 6 and comes back as CDEFG.
    qsizetype room = nSize - 1;
    for (const Section& section : m_sections) {
        // With one place or less left no name fits beside its zero, so nSize 2 or less gives an
        // empty list.
        if (room <= 1) {
            break;
        }
        if (section.strName.size() + 1 > room) {
            names.push_back(section.strName.left(room - 1));
            break;
        }
        names.push_back(section.strName);
        room -= section.strName.size() + 1;
    }
    return names;
}
