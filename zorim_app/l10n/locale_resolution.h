#pragma once

#include "l10n/app_localizations.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace zorim::app {

/// A locale as language, script and country codes, with deprecated codes already replaced by their
/// current form ("in" is "id", "iw" is "he", "mo" is "ro", country "DD" is "DE").
struct LocaleId {
    QString language;
    QString script;
    QString country;

    /// Reads a BCP 47 or POSIX tag ("zh-Hant-TW", "pt_BR", "de_DE.UTF-8"); canonicalised with ICU.
    /// A tag without a language ("C", "und", garbage) gives an empty language.
    static LocaleId fromTag(QStringView tag);

    bool isValid() const { return !language.isEmpty(); }
    /// Codes joined by "_": "zh_Hant_TW", "de".
    QString name() const;
    friend bool operator==(const LocaleId &, const LocaleId &) = default;
};

/// The 26 supported locales in their fixed order (ar ... ur, zh_CN, zh_TW, zh).
const std::vector<LocaleId> &supportedLocales();

/// Whether the locale's language is one of the 24 languages; script and country play no part.
bool isSupportedLocale(const LocaleId &locale);

/// The interface locale for the user's preferred locales: English first among the candidates, then
/// exact, language-and-script, language-and-country, language and country matches, in that order.
LocaleId resolveAppLocale(const std::vector<LocaleId> &preferred,
                          const std::vector<LocaleId> &supported = supportedLocales());
/// The same for tags as the platform lists them (`QLocale::uiLanguages()`); unreadable tags are skipped.
LocaleId resolveAppLocale(const QStringList &preferredTags);

/// A new instance of the language class for a locale: zh with country CN or TW picks the simplified
/// or traditional class, any other locale its language's class. Throws `ArgumentError` for a
/// language outside the 24.
std::unique_ptr<AppLocalizations> lookupAppLocalizations(const LocaleId &locale);

/// The texts for the given locale, or, without one, for the platform's preferred locales
/// (`QLocale::system().uiLanguages()`), resolved as the interface resolves them.
std::unique_ptr<AppLocalizations> systemLocalizations(const std::optional<LocaleId> &locale = std::nullopt);

/// Whether text in the locale's language runs from right to left (Arabic, Urdu).
bool isRightToLeft(const LocaleId &locale);

} // namespace zorim::app
