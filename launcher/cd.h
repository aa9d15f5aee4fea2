// CCD: the launcher's model, read from cdinfo.ini in the disc folder: window
// settings, colours and fonts, the page stack with the current page's texts
// and items, and the texts of the exit question and the PDF warnings.
#pragma once

#include "language.h"
#include "log_font.h"
#include "profile_file.h"

#include <QColor>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

struct MENU_ITEM {
    QString szText;      // shown on the item
    uint32_t dwType = 0; // low four bits: the action; 0x10, 0x20: PDF viewer check
    QString szTarget;    // page name or file
};

// Item actions (low four bits of dwType) and flags.
inline constexpr uint32_t kItemOpenPage = 0;
inline constexpr uint32_t kItemOpenDiscFile = 1;
inline constexpr uint32_t kItemOpenAsWritten = 2;
inline constexpr uint32_t kItemActionMask = 0x0F;
inline constexpr uint32_t kItemCheckPdf = 0x10;
inline constexpr uint32_t kItemCheckPdfSecond = 0x20;

// One entry of the page stack; it owns the entry of the page it was opened from.
struct PAGE_NODE {
    QString szPageName;
    std::vector<MENU_ITEM> items;
    std::unique_ptr<PAGE_NODE> pPrevPage;
};

enum class PageDirection { kFirstPage, kOpenPage, kGoBack };

// Joins lines, each followed by a line feed, into at most nMax characters
// (a character pair of UTF-16 is never split).
QString JoinLines(const std::vector<QString>& lines, int nMax);

// A file name from cdinfo.ini taken relative to the disc folder (which ends in
// '/'). Backslashes count as folder separators; a name that does not exist as
// written is looked up without regard to case. Empty when the name would lead
// out of the disc folder.
QString ResolveDiscPath(const QString& discDir, const QString& name);

// path (a clean path inside the folder base) as it exists on disc when it
// exists only with its names in another case; path itself when it exists as
// written, lies outside base, or has no match.
QString FindIgnoringCase(const QString& base, const QString& path);

class CCD
{
public:
    static constexpr int kMaxItems = 15;
    static constexpr int kPageValueSize = 256; // page and item values: 255 characters kept
    static constexpr int kInfoValueSize = 512; // information texts: 511 characters kept
    static constexpr int kMaxJoinedText = 511;
    static constexpr int kSectionNamesSize = 8192;
    static constexpr int kErrorNoFile = 2;

    // discDir: the folder that holds cdinfo.ini and the disc's files.
    CCD(const QString& discDir, LANGID systemLanguage);

    // Reads the settings and the message texts; sets the error code 2 when
    // cdinfo.ini cannot be opened.
    void LoadCDInfo();
    // Shows the first page, opens a page or goes back one page.
    void LoadPage(const QString& pageName, PageDirection direction);

    int GetErrorCode() const { return m_nErrorCode; }
    const QString& GetDiscDir() const { return m_strDiscDir; }
    const QString& GetIniPath() const { return m_strIniPath; }
    const QString& GetLanguageCode() const { return m_strLanguage; }
    // The language of the menu; the system's until the file has been read.
    LANGID GetLanguageId() const { return m_language; }
    const QString& GetLanguageSection() const { return m_strLanguageSection; }
    // Set when Language is FFFF: the system's language code is to be shown.
    bool GetShowLanguageCode() const { return m_bShowLanguageCode; }
    QString GetSystemLanguageText() const;

    int GetWidth() const { return m_nWidth; }
    int GetHeight() const { return m_nHeight; }
    int GetButtonLeft() const { return m_nButtonLeft; }
    int GetLineTopOffset() const { return m_nLineTopOffset; }
    QColor GetButtonColor() const { return m_crButton; }
    QColor GetItemColor() const { return m_crItem; }
    QColor GetLineColor() const { return m_crLine; }

    const LOGFONT& GetDefaultFont() const { return m_lfDefault; }
    const LOGFONT& GetLineFont() const { return m_lfLine; }
    const LOGFONT& GetItemFont() const { return m_lfItem; }
    const LOGFONT& GetButtonFont() const { return m_lfButton; }

    const QString& GetCaption() const { return m_strCaption; }
    // Full path of the page's background picture; empty when there is none.
    const QString& GetBackgroundPath() const { return m_strBackground; }
    const QString& GetBackText() const { return m_strBack; }
    const QString& GetExitText() const { return m_strExit; }
    const std::vector<QString>& GetLines() const { return m_lines; }
    const PAGE_NODE& GetCurrentPage() const { return *m_pPage; }
    bool HasPreviousPage() const { return m_pPage->pPrevPage != nullptr; }

    const QString& GetExitCaption() const { return m_strExitCaption; }
    const QString& GetAcrobatCaption() const { return m_strAcrobatCaption; }
    const QString& GetExitMessage() const { return m_strExitMessage; }
    const QString& GetAcrobatMessage() const { return m_strAcrobatMessage; }
    const QString& GetBMAcrobatMessage() const { return m_strBMAcrobatMessage; }

private:
    QString ReadInfoMessage(const QString& countKey, const QString& lineKey) const;
    LOGFONT ReadPageFont(const QString& pageName, const QString& key) const;
    QColor ReadColor(const QString& prefix, int r, int g, int b) const;
    void InheritMainPage(bool bMainPage, bool bBackgroundEmpty);

    CProfileFile m_profile;
    QString m_strDiscDir;
    QString m_strIniPath;
    LANGID m_systemLanguage;
    LANGID m_language;
    QString m_strLanguage;
    QString m_strLanguageSection;
    bool m_bShowLanguageCode = false;
    int m_nErrorCode = 0;

    int m_nWidth = 600;
    int m_nHeight = 450;
    int m_nButtonLeft = 0;
    int m_nLineTopOffset = 0;
    QColor m_crButton{90, 240, 160};
    QColor m_crItem{255, 255, 255};
    QColor m_crLine{125, 235, 80};

    LOGFONT m_lfLine;
    LOGFONT m_lfItem;
    LOGFONT m_lfButton;
    LOGFONT m_lfDefault;
    LOGFONT m_lfMainLine;
    LOGFONT m_lfMainItem;
    LOGFONT m_lfMainButton;

    QString m_strCaption;
    QString m_strBackground;
    QString m_strBack;
    QString m_strExit;
    std::vector<QString> m_lines;
    QString m_strMainCaption;
    QString m_strMainBackground;
    QString m_strMainBack;
    QString m_strMainExit;

    std::unique_ptr<PAGE_NODE> m_pPage;

    QString m_strExitCaption;
    QString m_strAcrobatCaption;
    QString m_strExitMessage;
    QString m_strAcrobatMessage;
    QString m_strBMAcrobatMessage;
};

// The file or URL an item of type 1 or 2 opens: type 1 names a file relative
// to the disc folder (empty when it leads out of it); type 2 is a URL, an
// absolute path, or a path relative to the disc folder. Empty for other types.
QString ResolveItemTarget(const QString& discDir, const MENU_ITEM& item);

// True for "scheme:..." names of at least two scheme characters (URLs).
bool HasUrlScheme(const QString& target);
