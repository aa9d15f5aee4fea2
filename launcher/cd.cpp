/*
 * Reads a disc's menu description from cdinfo.ini and holds the menu page that is shown.
 * LoadCDInfo has to run first. It loads the profile and picks the language prefix: the system
 * language, a Language override, or US English when there is no "<lang>.MAIN" section. It also
 * reads window size, colours and the information messages. LoadPage then moves through a stack of
 * PAGE_NODE objects, each owning its previous page. It reads the page's background, lines, fonts
 * and items from the page section and its "<lang>.<page>" section; pages other than the main one
 * take missing values and all fonts from the main page. The path helpers map names from the file
 * onto the disc folder, matching case-insensitively and returning empty for paths that lead out of
 * it.
 */
#include "cd.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace
{

const QString kSetting = QStringLiteral("SETTING");
const QString kInformation = QStringLiteral("INFORMATION");
const QString kMainPage = QStringLiteral("MAIN");
const QString kDefaultFontKey = QStringLiteral("Font1");

// No text can show more lines than this: each line adds at least its line
// feed to a text of at most kMaxJoinedText characters.
constexpr int kMaxLines = CCD::kMaxJoinedText;

// Keeps at most nMax UTF-16 units, and drops a trailing high surrogate so a pair is never split.
// If unit 5 is a high surrogate and nMax is 5, only 4 units remain.
QString CutText(const QString& text, int nMax)
{
    if (text.size() <= nMax) {
        return text;
    }
    qsizetype keep = nMax;
    if (keep > 0 && text[keep - 1].isHighSurrogate()) {
        --keep;
    }
    return text.left(keep);
}

int ColorComponent(int value)
{
    // Values above 255 become 255; anything else keeps its low 8 bits, so -1 gives 255 and -2
    // gives 254.
    return value > 255 ? 255 : (value & 0xFF);
}

// Reads hexadecimal text as the C library does: leading blanks, an optional
// "0x", then digits up to the first other character; no digits read as 0.
uint32_t ParseHex(const QString& text)
{
    QString hex = text.trimmed();
    if (hex.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        hex = hex.mid(2);
    }
    uint32_t value = 0;
    for (const QChar c : hex) {
        const char16_t u = c.toLower().unicode();
        uint32_t digit = 0;
        if (u >= u'0' && u <= u'9') {
            digit = u - u'0';
        } else if (u >= u'a' && u <= u'f') {
            digit = u - u'a' + 10;
        } else {
            break;
        }
        // The arithmetic is unsigned, so more than eight digits wrap: "1FFFFFFFF" reads as
        // 0xFFFFFFFF.
        value = value * 16 + digit;
    }
    return value;
}

qsizetype FindItemSeparator(const QString& text, qsizetype from)
{
    // Returns the index of the first comma or line feed at or after from, or -1 if there is none.
    for (qsizetype i = from; i < text.size(); ++i) {
        if (text[i] == u',' || text[i] == u'\n') {
            return i;
        }
    }
    return -1;
}

// Reads "1,setup.exe": the type in hexadecimal up to the first comma or line
// feed, the target up to the next one.
MENU_ITEM ParseItem(const QString& value)
{
    // With no separator the whole value is the type and szTarget stays empty. For example,
    // "1,setup.exe" gives type 1 and target "setup.exe", and "2,a.pdf,x" gives target "a.pdf".
    MENU_ITEM item;
    const qsizetype first = FindItemSeparator(value, 0);
    item.dwType = ParseHex(first < 0 ? value : value.left(first));
    if (first >= 0) {
        // "0, SUB" names the page SUB: blanks around the target do not count.
        const qsizetype second = FindItemSeparator(value, first + 1);
        item.szTarget = value.mid(first + 1, second < 0 ? -1 : second - first - 1).trimmed();
    }
    return item;
}

QString JoinPath(const QString& folder, const QString& name)
{
    // Avoids a doubled slash when folder already ends in one, for example when it is the root "/".
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

} // namespace

QString FindIgnoringCase(const QString& base, const QString& path)
{
    // A base without a trailing slash must be followed by one, so base "/mnt/cd" accepts
    // "/mnt/cd/x" but not "/mnt/cdx".
    const bool inside = base.endsWith(u'/') ? path.startsWith(base)
                                            : (path == base || path.startsWith(base + u'/'));
    // Paths outside base, and paths that exist as written, come back unchanged.
    if (!inside || QFileInfo::exists(path)) {
        return path;
    }
    // Discs and the system their files come from do not tell "Setup.EXE"
    // from "setup.exe": each name that does not exist as written is matched
    // against the folder's entries without regard to case (the first in
    // name order when several match).
    QString current = base;
    // SkipEmptyParts drops the leading slash and any doubled slashes in the rest after base.
    for (const QString& part : path.mid(base.size()).split(u'/', Qt::SkipEmptyParts)) {
        const QString exact = JoinPath(current, part);
        if (QFileInfo::exists(exact)) {
            current = exact;
            continue;
        }
        const QStringList entries = QDir(current).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        const auto match = std::find_if(entries.begin(), entries.end(), [&part](const QString& e) {
            return e.compare(part, Qt::CaseInsensitive) == 0;
        });
        if (match == entries.end()) {
            // If one part has no match, the whole original path is returned, not a partly
            // corrected one.
            return path;
        }
        current = JoinPath(current, *match);
    }
    return current;
}

// Each line gets a line feed, and joining stops once the length reaches nMax before the result is
// cut to nMax. With nMax 10 and lines "abcdef" and "ghij", the text grows to 12 units and is cut
// to "abcdef\ngh".
QString JoinLines(const std::vector<QString>& lines, int nMax)
{
    QString text;
    for (const QString& line : lines) {
        text += line;
        text += u'\n';
        if (text.size() >= nMax) {
            break;
        }
    }
    return CutText(text, nMax);
}

QString ResolveDiscPath(const QString& discDir, const QString& name)
{
    QString relative = name;
    // Names in the file may use backslashes; they become slashes before cleanPath collapses "."
    // and "..".
    relative.replace(u'\\', u'/');
    const QString base = QDir::cleanPath(discDir);
    const QString path = QDir::cleanPath(base + u'/' + relative);
    // A path that leads out of the base gives an empty string. For example, base "/media/cd" with
    // "..\etc\x" cleans to "/media/etc/x", which is refused. With base "/", every path starting
    // with "/" is inside.
    if (path != base && !path.startsWith(base == u'/' ? base : base + u'/')) {
        return QString();
    }
    return FindIgnoringCase(base, path);
}

// The disc folder always gets a trailing slash. The ini path here is provisional until LoadCDInfo
// finds it case-insensitively. All fonts start as the default font, so a page loaded before the
// main page still has fonts. The first node is named MAIN and has no previous page.
CCD::CCD(const QString& discDir, LANGID systemLanguage)
    : m_strDiscDir(discDir.endsWith(u'/') ? discDir : discDir + u'/'),
      m_strIniPath(m_strDiscDir + QStringLiteral("cdinfo.ini")), m_systemLanguage(systemLanguage),
      m_language(systemLanguage), m_pPage(std::make_unique<PAGE_NODE>())
{
    m_pPage->szPageName = kMainPage;
    m_lfDefault = ParseFontText(QString::fromLatin1(kDefaultFontText));
    m_lfLine = m_lfItem = m_lfButton = m_lfDefault;
    m_lfMainLine = m_lfMainItem = m_lfMainButton = m_lfDefault;
}

QString CCD::GetSystemLanguageText() const
{
    // Always four lowercase hex digits after "0x".
    return QString::asprintf("0x%04x", static_cast<unsigned>(m_systemLanguage));
}

void CCD::LoadCDInfo()
{
    m_strIniPath = FindIgnoringCase(m_strDiscDir, m_strDiscDir + QStringLiteral("cdinfo.ini"));
    // If the file cannot load, only the error code changes; every other field keeps its earlier
    // value.
    if (!m_profile.Load(m_strIniPath)) {
        m_nErrorCode = kErrorNoFile;
        return;
    }
    m_nErrorCode = 0;

    LANGID language = m_systemLanguage;
    const QString override =
        m_profile.GetString(kSetting, QStringLiteral("Language"), QString(), kPageValueSize);
    if (!override.isEmpty()) {
        const auto value = static_cast<LANGID>(ParseHex(override));
        // 0xFFFF is not taken as a language: it turns on showing the language code and keeps the
        // system language.
        if (value == 0xFFFF) {
            m_bShowLanguageCode = true;
        } else {
            language = value;
        }
    }
    m_strLanguage = QString::asprintf("0x%04x", static_cast<unsigned>(language));
    const QStringList sections = m_profile.SectionNames(kSectionNamesSize);
    // The check is case-sensitive against lowercase hex, so a section spelled "0x040C.MAIN" does
    // not match "0x040c.MAIN". The fallback to "0x0409" happens even if that section is missing
    // too.
    if (!sections.contains(m_strLanguage + QStringLiteral(".") + kMainPage, Qt::CaseSensitive)) {
        m_strLanguage = QStringLiteral("0x0409");
        language = kLangEnglishUS;
    }
    m_language = language;

    m_lfDefault = ParseFontText(QString::fromLatin1(kDefaultFontText));
    m_nWidth = m_profile.GetInt(kSetting, QStringLiteral("Width"), 600);
    m_nHeight = m_profile.GetInt(kSetting, QStringLiteral("Height"), 450);
    m_nButtonLeft = m_profile.GetInt(kSetting, QStringLiteral("ButtonLeft"), 0);
    // Clamped, so 35 becomes 20 and -5 becomes 0.
    m_nLineTopOffset =
        std::clamp(m_profile.GetInt(kSetting, QStringLiteral("LineTopOffset"), 0), 0, 20);
    m_crButton = ReadColor(QStringLiteral("Button"), 90, 240, 160);
    m_crItem = ReadColor(QStringLiteral("Item"), 255, 255, 255);
    m_crLine = ReadColor(QStringLiteral("Line"), 125, 235, 80);

    const QString info = m_strLanguage + QStringLiteral(".INFORMATION");
    m_strExitCaption =
        m_profile.GetString(info, QStringLiteral("ExitCaption"), QString(), kInfoValueSize);
    m_strAcrobatCaption =
        m_profile.GetString(info, QStringLiteral("AcrobatCaption"), QString(), kInfoValueSize);
    m_strExitMessage = ReadInfoMessage(QStringLiteral("ExitLineCount"), QStringLiteral("ExitLine"));
    m_strAcrobatMessage =
        ReadInfoMessage(QStringLiteral("AcrobatLineCount"), QStringLiteral("AcrobatLine"));
    m_strBMAcrobatMessage =
        ReadInfoMessage(QStringLiteral("BMAcrobatLineCount"), QStringLiteral("BMAcrobatLine"));
}

QColor CCD::ReadColor(const QString& prefix, int r, int g, int b) const
{
    return QColor(ColorComponent(m_profile.GetInt(kSetting, prefix + QStringLiteral("ColorR"), r)),
                  ColorComponent(m_profile.GetInt(kSetting, prefix + QStringLiteral("ColorG"), g)),
                  ColorComponent(m_profile.GetInt(kSetting, prefix + QStringLiteral("ColorB"), b)));
}

QString CCD::ReadInfoMessage(const QString& countKey, const QString& lineKey) const
{
    // The count comes from the plain INFORMATION section and the lines from the language-prefixed
    // one. A negative count reads no lines, and counts above kMaxLines are cut.
    const int count = std::min(m_profile.GetInt(kInformation, countKey, 0), kMaxLines);
    const QString section = m_strLanguage + QStringLiteral(".INFORMATION");
    std::vector<QString> lines;
    for (int i = 1; i <= count; ++i) {
        lines.push_back(
            m_profile.GetString(section, lineKey + QString::number(i), QString(), kInfoValueSize));
    }
    return JoinLines(lines, kMaxJoinedText);
}

LOGFONT CCD::ReadPageFont(const QString& pageName, const QString& key) const
{
    // Fonts are found in two steps. The page key names a font key, Font1 when absent, and that
    // key's SETTING value is the font text. Empty text gives the default font.
    const QString fontKey = m_profile.GetString(pageName, key, kDefaultFontKey, kPageValueSize);
    const QString text = m_profile.GetString(kSetting, fontKey, QString(), kPageValueSize);
    return text.isEmpty() ? m_lfDefault : ParseFontText(text);
}

void CCD::LoadPage(const QString& pageName, PageDirection direction)
{
    // An empty name changes nothing, not even the page stack.
    if (pageName.isEmpty()) {
        return;
    }
    switch (direction) {
    case PageDirection::kGoBack:
        // Going back at the first page keeps the same node and only renames it below.
        if (m_pPage->pPrevPage) {
            m_pPage = std::move(m_pPage->pPrevPage);
        }
        break;
    case PageDirection::kOpenPage: {
        auto node = std::make_unique<PAGE_NODE>();
        // The new node owns the old one, so going back later returns to it with its items.
        node->pPrevPage = std::move(m_pPage);
        m_pPage = std::move(node);
        break;
    }
    case PageDirection::kFirstPage:
        while (m_pPage->pPrevPage) {
            m_pPage = std::move(m_pPage->pPrevPage);
        }
        break;
    }
    m_pPage->szPageName = pageName;
    m_strLanguageSection = m_strLanguage + u'.' + pageName;
    const QString& lang = m_strLanguageSection;

    const QString background = m_profile.GetString(pageName, QStringLiteral("BcakgroundImage"),
                                                   QStringLiteral("main.bmp"), kPageValueSize);
    // When the value comes back empty, the page has no background of its own, and InheritMainPage
    // gives it the main page's.
    m_strBackground = background.isEmpty() ? QString() : ResolveDiscPath(m_strDiscDir, background);

    const int lineCount =
        std::clamp(m_profile.GetInt(pageName, QStringLiteral("LineCount"), 0), 0, kMaxLines);
    // m_lines is sized before the loop below fills it; the clamp keeps the size between 0 and
    // kMaxLines.
    m_lines.assign(static_cast<std::size_t>(lineCount), QString());

    m_lfLine = ReadPageFont(pageName, QStringLiteral("LineFont"));
    m_lfItem = ReadPageFont(pageName, QStringLiteral("ItemFont"));
    m_lfButton = ReadPageFont(pageName, QStringLiteral("ButtonFont"));

    const int itemCount =
        std::clamp(m_profile.GetInt(pageName, QStringLiteral("ItemCount"), 0), 0, kMaxItems);
    m_pPage->items.clear();
    for (int i = 1; i <= itemCount; ++i) {
        const QString key = QStringLiteral("Item") + QString::number(i);
        // Type and target come from the page section, while the shown text comes from the language
        // section under the same key.
        MENU_ITEM item = ParseItem(m_profile.GetString(pageName, key, QString(), kPageValueSize));
        item.szText = m_profile.GetString(lang, key, QString(), kPageValueSize);
        m_pPage->items.push_back(std::move(item));
    }

    m_strCaption = m_profile.GetString(lang, QStringLiteral("Caption"), QString(), kPageValueSize);
    for (int i = 0; i < lineCount; ++i) {
        m_lines[static_cast<std::size_t>(i)] = m_profile.GetString(
            lang, QStringLiteral("Line") + QString::number(i + 1), QString(), kPageValueSize);
    }
    m_strBack = m_profile.GetString(lang, QStringLiteral("Back"), QString(), kPageValueSize);
    m_strExit = m_profile.GetString(lang, QStringLiteral("Exit"), QString(), kPageValueSize);

    // The name is compared case-insensitively, so "main" also counts as the main page. This call
    // must come after all the page's values have been read.
    InheritMainPage(pageName.compare(kMainPage, Qt::CaseInsensitive) == 0, background.isEmpty());
}

void CCD::InheritMainPage(bool bMainPage, bool bBackgroundEmpty)
{
    // The main page records its values for later pages.
    if (bMainPage) {
        m_strMainCaption = m_strCaption;
        m_strMainBackground = m_strBackground;
        m_strMainBack = m_strBack;
        m_strMainExit = m_strExit;
        m_lfMainLine = m_lfLine;
        m_lfMainItem = m_lfItem;
        m_lfMainButton = m_lfButton;
        return;
    }
    if (m_strCaption.isEmpty()) {
        m_strCaption = m_strMainCaption;
    }
    if (m_strBack.isEmpty()) {
        m_strBack = m_strMainBack;
    }
    if (m_strExit.isEmpty()) {
        m_strExit = m_strMainExit;
    }
    if (bBackgroundEmpty) {
        m_strBackground = m_strMainBackground;
    }
    // Fonts are always taken from the main page, so fonts read in LoadPage for other pages are
    // replaced.
    m_lfLine = m_lfMainLine;
    m_lfItem = m_lfMainItem;
    m_lfButton = m_lfMainButton;
}

bool HasUrlScheme(const QString& target)
{
    // A letter plus at least one more letter, digit, "+", "." or "-" before the colon is needed,
    // so "http:x" matches but a drive such as "C:\x" does not.
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+:"));
    return scheme.match(target).hasMatch();
}

QString ResolveItemTarget(const QString& discDir, const MENU_ITEM& item)
{
    // Only the bits in kItemActionMask choose the action; any other action gives an empty string.
    switch (item.dwType & kItemActionMask) {
    case kItemOpenDiscFile:
        // The result is a path inside the disc folder, even one that does not exist, or empty if
        // the target leads out of it.
        return ResolveDiscPath(discDir, item.szTarget);
    case kItemOpenAsWritten:
        if (item.szTarget.isEmpty()) {
            return QString();
        }
        // URLs and absolute paths are returned exactly as written.
        if (HasUrlScheme(item.szTarget) || QDir::isAbsolutePath(item.szTarget)) {
            return item.szTarget;
        }
        if (const QString inside = ResolveDiscPath(discDir, item.szTarget); !inside.isEmpty()) {
            return inside;
        }
        // This is reached only when the relative target leads out of the disc folder. It is joined
        // to the folder and cleaned, so "../x" with "/media/cd/" gives "/media/x".
        return QDir::cleanPath(QDir(discDir).filePath(item.szTarget));
    default:
        return QString();
    }
}
