/*
 * Supplies the launcher's own translations and installs them, together with the toolkit's
 * catalogue, for the menu's language. CLauncherTranslator picks one row of kTexts for a locale and
 * answers only for the file chooser's caption and prompt and the toolkit's Yes, No, OK, Cancel and
 * Open buttons. For everything else it returns a null string, so other translators and the source
 * text take over. CMenuTranslation owns both installed translators: Install replaces whatever was
 * installed, and Remove, which the destructor also runs, uninstalls them before deleting them.
 */
#include "menu_translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>

#include <array>
#include <cstring>

namespace
{

// Texts of one language: the chooser's caption and prompt, then the button
// texts the toolkit's catalogue of that language lacks (null where it has them).
struct LanguageTexts {
    // Compared first with the whole locale name and then with its language part, so an entry that
    // names a region matches only that region.
    const char* locale; // language, or language and region where they differ
    const char* caption;
    const char* prompt;
    // A null button text makes translate return a null string, so the toolkit's own catalogue
    // answers for that button.
    const char* yes;
    const char* no;
    const char* ok;
    const char* cancel;
    const char* open;
};

// Regions first, so that "pt_PT" is found before "pt".
constexpr std::array kTexts{
    LanguageTexts{"pt_PT", "Abrir com", "Escolha a aplica\u00e7\u00e3o para abrir \"%1\":", "&Sim",
                  "&N\u00e3o", "OK", "Cancelar", "Abrir"},
    LanguageTexts{
        "zh_TW", "\u958b\u555f\u65b9\u5f0f",
        "\u9078\u64c7\u7528\u4f86\u958b\u555f\u300c%1\u300d\u7684\u61c9\u7528\u7a0b\u5f0f\uff1a",
        nullptr, nullptr, nullptr, nullptr, nullptr},
    LanguageTexts{
        "zh_HK", "\u958b\u555f\u65b9\u5f0f",
        "\u9078\u64c7\u7528\u4f86\u958b\u555f\u300c%1\u300d\u7684\u61c9\u7528\u7a0b\u5f0f\uff1a",
        nullptr, nullptr, nullptr, nullptr, nullptr},
    LanguageTexts{
        "zh", "\u6253\u5f00\u65b9\u5f0f",
        "\u9009\u62e9\u7528\u4e8e\u6253\u5f00\u201c%1\u201d\u7684\u5e94\u7528\u7a0b\u5e8f\uff1a",
        nullptr, nullptr, nullptr, nullptr, nullptr},
    LanguageTexts{
        "de", "\u00d6ffnen mit",
        "W\u00e4hlen Sie die Anwendung, mit der \u201e%1\u201c ge\u00f6ffnet werden soll:", nullptr,
        nullptr, nullptr, nullptr, nullptr},
    LanguageTexts{"fr", "Ouvrir avec",
                  "Choisissez l\u2019application pour ouvrir \u00ab\u00a0%1\u00a0\u00bb\u00a0:",
                  nullptr, nullptr, nullptr, nullptr, nullptr},
    LanguageTexts{"es", "Abrir con", "Elija la aplicaci\u00f3n para abrir \u00ab%1\u00bb:", nullptr,
                  nullptr, nullptr, nullptr, nullptr},
    LanguageTexts{"it", "Apri con", "Scegliere l\u2019applicazione con cui aprire \u00ab%1\u00bb:",
                  nullptr, nullptr, nullptr, nullptr, nullptr},
    LanguageTexts{"nl", "Openen met", "Kies het programma waarmee \u201c%1\u201d wordt geopend:",
                  nullptr, nullptr, nullptr, nullptr, nullptr},
    LanguageTexts{"pt", "Abrir com", "Escolha o aplicativo para abrir \"%1\":", nullptr, nullptr,
                  nullptr, nullptr, nullptr},
    LanguageTexts{"da", "\u00c5bn med", "V\u00e6lg det program, der skal \u00e5bne \u201d%1\u201d:",
                  nullptr, nullptr, nullptr, nullptr, nullptr},
    LanguageTexts{"sv", "\u00d6ppna med", "V\u00e4lj programmet som ska \u00f6ppna \u201d%1\u201d:",
                  "&Ja", "&Nej", "OK", "Avbryt", "\u00d6ppna"},
    LanguageTexts{"nb", "\u00c5pne med", "Velg programmet som skal \u00e5pne \u00ab%1\u00bb:",
                  "&Ja", "&Nei", "OK", "Avbryt", "\u00c5pne"},
    LanguageTexts{"fi", "Avaa sovelluksella", "Valitse sovellus, jolla \u201d%1\u201d avataan:",
                  nullptr, nullptr, nullptr, nullptr, nullptr},
    LanguageTexts{"pl", "Otw\u00f3rz za pomoc\u0105",
                  "Wybierz aplikacj\u0119, aby otworzy\u0107 \u201e%1\u201d:", nullptr, nullptr,
                  nullptr, nullptr, nullptr},
    LanguageTexts{"cs", "Otev\u0159\u00edt pomoc\u00ed",
                  "Vyberte aplikaci, kterou chcete otev\u0159\u00edt \u201e%1\u201c:", nullptr,
                  nullptr, nullptr, nullptr, nullptr},
    LanguageTexts{"sk", "Otvori\u0165 pomocou",
                  "Vyberte aplik\u00e1ciu, ktorou chcete otvori\u0165 \u201e%1\u201c:", "&\u00c1no",
                  "&Nie", "OK", "Zru\u0161i\u0165", "Otvori\u0165"},
    LanguageTexts{
        "hu", "Megnyit\u00e1s ezzel",
        "V\u00e1lassza ki az alkalmaz\u00e1st, amellyel a(z) \u201e%1\u201d megny\u00edlik:",
        nullptr, nullptr, nullptr, nullptr, nullptr},
    LanguageTexts{
        "ru",
        "\u041e\u0442\u043a\u0440\u044b\u0442\u044c \u0441 "
        "\u043f\u043e\u043c\u043e\u0449\u044c\u044e",
        "\u0412\u044b\u0431\u0435\u0440\u0438\u0442\u0435 "
        "\u043f\u0440\u0438\u043b\u043e\u0436\u0435\u043d\u0438\u0435, "
        "\u0447\u0442\u043e\u0431\u044b \u043e\u0442\u043a\u0440\u044b\u0442\u044c \u00ab%1\u00bb:",
        nullptr, nullptr, nullptr, nullptr, nullptr},
    LanguageTexts{"uk",
                  "\u0412\u0456\u0434\u043a\u0440\u0438\u0442\u0438 \u0437\u0430 "
                  "\u0434\u043e\u043f\u043e\u043c\u043e\u0433\u043e\u044e",
                  "\u0412\u0438\u0431\u0435\u0440\u0456\u0442\u044c "
                  "\u043f\u0440\u043e\u0433\u0440\u0430\u043c\u0443, \u0449\u043e\u0431 "
                  "\u0432\u0456\u0434\u043a\u0440\u0438\u0442\u0438 \u00ab%1\u00bb:",
                  nullptr, nullptr, nullptr, nullptr, nullptr},
    LanguageTexts{"tr", "Birlikte a\u00e7",
                  "\u201c%1\u201d dosyas\u0131n\u0131 a\u00e7acak uygulamay\u0131 se\u00e7in:",
                  nullptr, nullptr, nullptr, nullptr, nullptr},
    LanguageTexts{"ja", "\u30d7\u30ed\u30b0\u30e9\u30e0\u304b\u3089\u958b\u304f",
                  "\u300c%"
                  "1\u300d\u3092\u958b\u304f\u30a2\u30d7\u30ea\u30b1\u30fc\u30b7\u30e7\u30f3\u3092"
                  "\u9078\u3093\u3067\u304f\u3060\u3055\u3044:",
                  nullptr, nullptr, nullptr, nullptr, nullptr},
    LanguageTexts{"ko", "\uc5f0\uacb0 \ud504\ub85c\uadf8\ub7a8",
                  "\u201c%1\u201d\uc744(\ub97c) \uc5f4 \uc751\uc6a9 \ud504\ub85c\uadf8\ub7a8\uc744 "
                  "\uc120\ud0dd\ud558\uc2ed\uc2dc\uc624:",
                  nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The toolkit's button texts, in the context its catalogues use.
constexpr char kToolkitContext[] = "QPlatformTheme";

bool Same(const char* a, const char* b)
{
    // A null on either side counts as different, so a null context or source text never matches.
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

} // namespace

CLauncherTranslator::CLauncherTranslator(const QLocale& locale)
{
    const QString name = locale.name(); // "pt_PT", "de_DE"
    const QString language = name.section(u'_', 0, 0);
    // Each loop runs only while m_nLanguage is negative, so the first match wins and the language
    // pass is skipped after an exact hit. With no match at all, m_nLanguage stays negative and
    // translate answers nothing.
    for (std::size_t i = 0; i < kTexts.size() && m_nLanguage < 0; ++i) {
        if (name == QLatin1String(kTexts[i].locale)) {
            m_nLanguage = static_cast<int>(i);
        }
    }
    // In the language pass, "pt_BR" has no exact row, so its language "pt" selects the "pt" row,
    // while "pt_PT" was already caught exactly. "zh_CN" likewise falls to "zh", but "zh_TW" does
    // not.
    for (std::size_t i = 0; i < kTexts.size() && m_nLanguage < 0; ++i) {
        if (language == QLatin1String(kTexts[i].locale)) {
            m_nLanguage = static_cast<int>(i);
        }
    }
}

QString CLauncherTranslator::translate(const char* context, const char* sourceText,
                                       const char* /*disambiguation*/, int /*n*/) const
{
    if (m_nLanguage < 0) {
        return QString();
    }
    // m_nLanguage is a valid index here, because it is set only from positions in kTexts.
    const LanguageTexts& texts = kTexts[static_cast<std::size_t>(m_nLanguage)];
    const char* found = nullptr;
    // Only the chooser's context and the toolkit's button context are served. Other contexts,
    // disambiguation and plural counts are ignored.
    if (Same(context, kChooserContext)) {
        found = Same(sourceText, kChooserCaption)  ? texts.caption
                : Same(sourceText, kChooserPrompt) ? texts.prompt
                                                   : nullptr;
    } else if (Same(context, kToolkitContext)) {
        // Source texts must match exactly, case and ampersand included, so "&Yes" matches but
        // "Yes" does not.
        found = Same(sourceText, "&Yes")     ? texts.yes
                : Same(sourceText, "&No")    ? texts.no
                : Same(sourceText, "OK")     ? texts.ok
                : Same(sourceText, "Cancel") ? texts.cancel
                : Same(sourceText, "Open")   ? texts.open
                                             : nullptr;
    }
    // The texts are decoded as UTF-8. A null QString means no translation, so the next installed
    // translator is asked.
    return found != nullptr ? QString::fromUtf8(found) : QString();
}

CMenuTranslation::~CMenuTranslation()
{
    Remove();
}

void CMenuTranslation::Remove()
{
    if (m_pOwn) {
        // Each translator is removed from the application before its unique_ptr deletes it, so the
        // application never holds a pointer to a deleted translator.
        QCoreApplication::removeTranslator(m_pOwn.get());
        m_pOwn.reset();
    }
    if (m_pToolkit) {
        QCoreApplication::removeTranslator(m_pToolkit.get());
        m_pToolkit.reset();
    }
}

void CMenuTranslation::Install(LANGID language)
{
    // Removing first makes Install replace rather than stack: calling it twice leaves only the
    // second language's translators installed.
    Remove();
    // Without an application object nothing is installed, and after the earlier Remove both
    // pointers are empty.
    if (QCoreApplication::instance() == nullptr) {
        return;
    }
    const QLocale locale(LocaleNameFromLanguageId(language));
    // English needs no translators because the source texts are English. Any English locale, en_GB
    // included, keeps the toolkit's defaults.
    if (locale.language() == QLocale::English) {
        return;
    }
    // "qt_<language>" gathers the catalogues of the toolkit's modules.
    auto toolkit = std::make_unique<QTranslator>();
    // QTranslator::load tries the locale's UI language names with the "qt" prefix and "_"
    // separator in the toolkit's translations folder. When nothing loads, the translator is
    // dropped, and buttons whose kTexts entry is null stay untranslated.
    if (toolkit->load(locale, QStringLiteral("qt"), QStringLiteral("_"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(toolkit.get());
        m_pToolkit = std::move(toolkit);
    }
    // Installed last, so it is asked first.
    auto own = std::make_unique<CLauncherTranslator>(locale);
    // The translator is installed and kept only when isEmpty reports false; otherwise it is
    // deleted when Install returns.
    if (!own->isEmpty()) {
        QCoreApplication::installTranslator(own.get());
        m_pOwn = std::move(own);
    }
}
