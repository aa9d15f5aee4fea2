// The user's language as a Windows language identifier, which is how
// cdinfo.ini names its language sections ("0x0409.MAIN").
#pragma once

#include <QString>

#include <cstdint>

using LANGID = uint16_t;

inline constexpr LANGID kLangEnglishUS = 0x0409;

// The identifier of a POSIX locale name such as "de_DE", "de_DE.UTF-8" or
// "sr_RS@latin"; a name with an unknown territory gives the language's main
// identifier ("de_BE" gives 0x0407); "C", "POSIX", empty and unknown names give
// 0x0409.
LANGID LanguageIdFromLocaleName(const QString& name);

// The POSIX locale name of a language identifier ("de_DE" for 0x0407); an
// identifier of an unknown region gives its language's main locale, an
// unknown language "en_US".
QString LocaleNameFromLanguageId(LANGID language);

// The language of the user's messages: the first of LC_ALL, LC_MESSAGES and
// LANG that is set and not empty.
LANGID SystemDefaultLanguageId();
