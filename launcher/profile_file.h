// Reader of Windows-style initialisation files (cdinfo.ini).
//
// It keeps the rules of the Windows profile functions that the launcher relies
// on: section headers in square brackets, "key=value" lines, section and key
// names compared without regard to case, the first of duplicated sections or
// keys wins, surrounding quotes of a value removed, a missing key giving the
// caller's default, and values cut to the caller's buffer size (one character
// fewer than the buffer, as the terminating zero takes the last place).
//
// Files may be UTF-16 (little or big endian) with a byte-order mark, UTF-8
// with or without one; a file without a mark that is not valid UTF-8 is read
// as Windows-1252, the code page such files are written in.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

class CProfileFile
{
public:
    // Reads the file; false when it cannot be opened.
    bool Load(const QString& path);
    // Parses the contents of a file already in memory.
    void LoadFromBytes(const QByteArray& bytes);

    // The value of key in section, or def when the key is missing; the
    // result keeps at most nSize - 1 characters. Blanks around the requested
    // names do not count.
    QString GetString(const QString& section, const QString& key, const QString& def,
                      int nSize) const;
    // The value read as an integer (see ParseProfileInt); def when the key is
    // missing or its value is empty.
    int GetInt(const QString& section, const QString& key, int def) const;
    // The section names as the profile functions list them into a buffer of
    // nSize characters: each name followed by a zero, the last one cut when
    // the buffer is full.
    QStringList SectionNames(int nSize) const;

    // Decodes the bytes of a file: byte-order marks first, then UTF-8, else
    // Windows-1252.
    static QString DecodeText(const QByteArray& bytes);
    static QString DecodeWindows1252(const QByteArray& bytes);
    // Reads a decimal integer: leading blanks and a sign allowed, reading
    // stops at the first non-digit, no digits read as 0.
    static int ParseInt(const QString& text);
    // Reads an integer value as the profile functions do: decimal as
    // ParseInt, or hexadecimal after "0x" (after the sign, if any).
    static int ParseProfileInt(const QString& text);

private:
    struct Section {
        QString strName;
        std::vector<std::pair<QString, QString>> entries;
    };
    const Section* FindSection(const QString& name) const;

    std::vector<Section> m_sections;
};
