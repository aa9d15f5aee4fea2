#include "profile_file.h"

#include <QFile>
#include <QStringDecoder>

#include <climits>

bool CProfileFile::Load(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_sections.clear();
        return false;
    }
    LoadFromBytes(file.readAll());
    return true;
}

QString CProfileFile::DecodeText(const QByteArray& bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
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
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    if (decoder.hasError()) {
        return QString::fromLatin1(bytes);
    }
    return text;
}

namespace
{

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
    m_sections.clear();
    const QString text = DecodeText(bytes);
    Section* current = nullptr;
    qsizetype pos = 0;
    while (pos < text.size()) {
        qsizetype end = pos;
        while (end < text.size() && text[end] != u'\n' && text[end] != u'\r') {
            ++end;
        }
        const QString line = text.mid(pos, end - pos).trimmed();
        pos = end + 1;
        if (line.isEmpty() || line.front() == u';') {
            continue;
        }
        if (line.front() == u'[') {
            qsizetype close = line.indexOf(u']');
            if (close < 0) {
                close = line.size();
            }
            m_sections.push_back(Section{line.mid(1, close - 1).trimmed(), {}});
            current = &m_sections.back();
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (current == nullptr || eq <= 0) {
            continue;
        }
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
    const int keep = nSize > 0 ? nSize - 1 : 0;
    if (const Section* found = FindSection(section)) {
        for (const auto& [name, value] : found->entries) {
            if (name.compare(key, Qt::CaseInsensitive) == 0) {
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

int CProfileFile::GetInt(const QString& section, const QString& key, int def) const
{
    const QString value = GetString(section, key, QString(), 30);
    if (value.isEmpty()) {
        return def;
    }
    return ParseInt(value);
}

QStringList CProfileFile::SectionNames(int nSize) const
{
    // Each name takes its length plus a terminating zero; the list ends with
    // a second zero. A name that does not fit is cut, as the buffer would be.
    QStringList names;
    qsizetype room = nSize - 1;
    for (const Section& section : m_sections) {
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
