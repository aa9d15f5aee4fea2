// The menu's language for the texts the launcher does not read from
// cdinfo.ini: the toolkit's buttons of message boxes and of the "Open with"
// chooser (Yes, No, OK, Cancel, Open) and the chooser's own texts.
#pragma once

#include "language.h"

#include <QLocale>
#include <QTranslator>

#include <memory>

// The chooser's own texts (translated in the context kChooserContext).
inline constexpr char kChooserContext[] = "CDesktopShell";
inline constexpr char kChooserCaption[] = "Open with";
inline constexpr char kChooserPrompt[] = "Choose the application to open \"%1\":";

// The launcher's own texts in the languages it knows, and the toolkit's
// button texts in languages whose toolkit catalogue lacks them.
class CLauncherTranslator : public QTranslator
{
public:
    explicit CLauncherTranslator(const QLocale& locale);

    QString translate(const char* context, const char* sourceText,
                      const char* disambiguation = nullptr, int n = -1) const override;
    bool isEmpty() const override { return m_nLanguage < 0; }

private:
    int m_nLanguage = -1; // index into the table of languages, -1 for none
};

// Installs the translations of one language into the application for as long
// as it lives.
class CMenuTranslation
{
public:
    CMenuTranslation() = default;
    ~CMenuTranslation();
    CMenuTranslation(const CMenuTranslation&) = delete;
    CMenuTranslation& operator=(const CMenuTranslation&) = delete;

    // Replaces the installed translations with those of language. English
    // needs none; a language without any translation leaves the texts English.
    void Install(LANGID language);
    // Takes the translations out of the application again.
    void Remove();

    // True when the toolkit's catalogue of the language was found.
    bool HasToolkitTranslation() const { return m_pToolkit != nullptr; }

private:
    std::unique_ptr<QTranslator> m_pToolkit;
    std::unique_ptr<CLauncherTranslator> m_pOwn;
};
