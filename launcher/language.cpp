/*
 * Converts between POSIX locale names and Windows language identifiers through one table of name
 * and identifier pairs, and reads the user's language from the environment. Name to identifier
 * tries an exact match of language and territory, then the first entry of the same language.
 * Identifier to name tries the exact identifier, then the first entry with the same language bits.
 * Both directions fall back to English (US), and where several entries qualify, the earliest in
 * the table wins.
 */
#include "language.h"

#include <array>
#include <cstdlib>
#include <utility>

namespace
{

using LocaleEntry = std::pair<const char*, LANGID>;

// The first entry of each language is its main identifier.
constexpr std::array kLocales{
    LocaleEntry{"ar_SA", 0x0401},  LocaleEntry{"ar_IQ", 0x0801}, LocaleEntry{"ar_EG", 0x0c01},
    LocaleEntry{"ar_AE", 0x3801},  LocaleEntry{"bg_BG", 0x0402}, LocaleEntry{"ca_ES", 0x0403},
    LocaleEntry{"zh_CN", 0x0804},  LocaleEntry{"zh_TW", 0x0404}, LocaleEntry{"zh_HK", 0x0c04},
    LocaleEntry{"zh_SG", 0x1004},  LocaleEntry{"zh_MO", 0x1404}, LocaleEntry{"cs_CZ", 0x0405},
    LocaleEntry{"da_DK", 0x0406},  LocaleEntry{"de_DE", 0x0407}, LocaleEntry{"de_CH", 0x0807},
    LocaleEntry{"de_AT", 0x0c07},  LocaleEntry{"de_LU", 0x1007}, LocaleEntry{"de_LI", 0x1407},
    LocaleEntry{"el_GR", 0x0408},  LocaleEntry{"en_US", 0x0409}, LocaleEntry{"en_GB", 0x0809},
    LocaleEntry{"en_AU", 0x0c09},  LocaleEntry{"en_CA", 0x1009}, LocaleEntry{"en_NZ", 0x1409},
    LocaleEntry{"en_IE", 0x1809},  LocaleEntry{"en_ZA", 0x1c09}, LocaleEntry{"en_IN", 0x4009},
    LocaleEntry{"en_SG", 0x4809},  LocaleEntry{"es_ES", 0x0c0a}, LocaleEntry{"es_MX", 0x080a},
    LocaleEntry{"es_AR", 0x2c0a},  LocaleEntry{"es_CO", 0x240a}, LocaleEntry{"es_CL", 0x340a},
    LocaleEntry{"es_US", 0x540a},  LocaleEntry{"fi_FI", 0x040b}, LocaleEntry{"fr_FR", 0x040c},
    LocaleEntry{"fr_BE", 0x080c},  LocaleEntry{"fr_CA", 0x0c0c}, LocaleEntry{"fr_CH", 0x100c},
    LocaleEntry{"fr_LU", 0x140c},  LocaleEntry{"he_IL", 0x040d}, LocaleEntry{"hu_HU", 0x040e},
    LocaleEntry{"is_IS", 0x040f},  LocaleEntry{"it_IT", 0x0410}, LocaleEntry{"it_CH", 0x0810},
    LocaleEntry{"ja_JP", 0x0411},  LocaleEntry{"ko_KR", 0x0412}, LocaleEntry{"nl_NL", 0x0413},
    LocaleEntry{"nl_BE", 0x0813},  LocaleEntry{"nb_NO", 0x0414}, LocaleEntry{"no_NO", 0x0414},
    LocaleEntry{"nn_NO", 0x0814},  LocaleEntry{"pl_PL", 0x0415}, LocaleEntry{"pt_BR", 0x0416},
    LocaleEntry{"pt_PT", 0x0816},  LocaleEntry{"ro_RO", 0x0418}, LocaleEntry{"ru_RU", 0x0419},
    LocaleEntry{"hr_HR", 0x041a},  LocaleEntry{"sk_SK", 0x041b}, LocaleEntry{"sq_AL", 0x041c},
    LocaleEntry{"sv_SE", 0x041d},  LocaleEntry{"sv_FI", 0x081d}, LocaleEntry{"th_TH", 0x041e},
    LocaleEntry{"tr_TR", 0x041f},  LocaleEntry{"ur_PK", 0x0420}, LocaleEntry{"id_ID", 0x0421},
    LocaleEntry{"uk_UA", 0x0422},  LocaleEntry{"be_BY", 0x0423}, LocaleEntry{"sl_SI", 0x0424},
    LocaleEntry{"et_EE", 0x0425},  LocaleEntry{"lv_LV", 0x0426}, LocaleEntry{"lt_LT", 0x0427},
    LocaleEntry{"fa_IR", 0x0429},  LocaleEntry{"vi_VN", 0x042a}, LocaleEntry{"hy_AM", 0x042b},
    LocaleEntry{"eu_ES", 0x042d},  LocaleEntry{"mk_MK", 0x042f}, LocaleEntry{"af_ZA", 0x0436},
    LocaleEntry{"ka_GE", 0x0437},  LocaleEntry{"hi_IN", 0x0439}, LocaleEntry{"ms_MY", 0x043e},
    LocaleEntry{"kk_KZ", 0x043f},  LocaleEntry{"sw_KE", 0x0441}, LocaleEntry{"bn_IN", 0x0445},
    LocaleEntry{"ta_IN", 0x0449},  LocaleEntry{"gl_ES", 0x0456}, LocaleEntry{"sr_RS", 0x241a},
    LocaleEntry{"fil_PH", 0x0464},
};

} // namespace

LANGID LanguageIdFromLocaleName(const QString& name)
{
    // Drop the code set and the modifier: "de_DE.UTF-8@euro" -> "de_DE".
    QString locale = name;
    // The dot is handled before the '@', and each cut drops everything after it, so "sr_RS@latin"
    // keeps "sr_RS" and matches 0x241a exactly.
    for (const QChar stop : {u'.', u'@'}) {
        const qsizetype at = locale.indexOf(stop);
        if (at >= 0) {
            locale.truncate(at);
        }
    }
    // Tag-style names are accepted: "de-DE" becomes "de_DE" before any comparison.
    locale.replace(u'-', u'_');
    // This is the part before the first underscore. A bare "de" gives "de", and an empty name
    // gives an empty language that no entry has.
    const QString language = locale.section(u'_', 0, 0);
    for (const auto& [entry, id] : kLocales) {
        if (locale.compare(QLatin1String(entry), Qt::CaseInsensitive) == 0) {
            return id;
        }
    }
    // The second pass compares the language alone. For "fr_MA" no entry matches exactly, and the
    // first entry whose part before '_' is "fr" is "fr_FR", so 0x040c is returned.
    for (const auto& [entry, id] : kLocales) {
        if (QString::fromLatin1(entry).section(u'_', 0, 0).compare(language, Qt::CaseInsensitive) ==
            0) {
            return id;
        }
    }
    // Reached by empty names, "C", "POSIX" and any language the table lacks.
    return kLangEnglishUS;
}

QString LocaleNameFromLanguageId(LANGID language)
{
    // The exact identifier is tried first. Where two names share one identifier, as "nb_NO" and
    // "no_NO" do, the earlier one, "nb_NO", is returned.
    for (const auto& [entry, id] : kLocales) {
        if (id == language) {
            return QString::fromLatin1(entry);
        }
    }
    // The low ten bits name the language, the rest its region.
    for (const auto& [entry, id] : kLocales) {
        // For 0x1807, which is not in the table, the language bits are 0x007, which first appear
        // in "de_DE" (0x0407), so "de_DE" is returned.
        if ((id & 0x3FF) == (language & 0x3FF)) {
            return QString::fromLatin1(entry);
        }
    }
    return QStringLiteral("en_US");
}

LANGID SystemDefaultLanguageId()
{
    // The first variable that is set and not empty decides alone: LC_ALL=C gives 0x0409 even when
    // LANG names another language, because no later variable is read.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            return LanguageIdFromLocaleName(QString::fromLocal8Bit(value));
        }
    }
    return kLangEnglishUS;
}
