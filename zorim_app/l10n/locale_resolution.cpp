/*
 * Turns locale tags into canonical language, script and country codes and picks the supported
 * locale that best fits a user's ordered preferences. It then creates the language class for that
 * locale. The supported list is built once from the generated locale names. Resolution walks the
 * preferences in order and returns early on an exact, script or country match. Otherwise it keeps
 * the first language match and the first country match as fallbacks, with English as the last
 * resort.
 */
#include "l10n/locale_resolution.h"

#include "core/errors.h"

#include <QLocale>

#include <unicode/locid.h>

#include <algorithm>

namespace zorim::app {

namespace {

// A name without "_" becomes the language as a whole, since substr with npos takes the rest.
LocaleId fromLocaleName(std::string_view name) {
    // Locale names of the classes are "ll" or "ll_CC".
    LocaleId id;
    const auto bar = name.find('_');
    id.language = QString::fromLatin1(name.substr(0, bar));
    if (bar != std::string_view::npos) id.country = QString::fromLatin1(name.substr(bar + 1));
    return id;
}

} // namespace

LocaleId LocaleId::fromTag(QStringView tag) {
    QString text = tag.toString();
    // POSIX names carry a character set and a modifier ("de_DE.UTF-8@euro") that no tag has.
    for (const QChar separator : {QChar(u'.'), QChar(u'@')})
        if (const qsizetype at = text.indexOf(separator); at >= 0) text.truncate(at);
    // forLanguageTag expects hyphens, so "de_DE.UTF-8" becomes "de-DE" here and then language de,
    // country DE.
    text.replace(u'_', u'-');
    if (text.isEmpty()) return {};
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(text.toStdString(), status);
    if (U_FAILURE(status) || locale.isBogus()) return {};
    // ICU's canonical form replaces deprecated language and country codes with their current ones.
    locale.canonicalize(status);
    if (U_FAILURE(status)) return {};
    return {QString::fromLatin1(locale.getLanguage()), QString::fromLatin1(locale.getScript()),
            QString::fromLatin1(locale.getCountry())};
}

QString LocaleId::name() const {
    QString out = language;
    if (!script.isEmpty()) out += u'_' + script;
    if (!country.isEmpty()) out += u'_' + country;
    return out;
}

const std::vector<LocaleId> &supportedLocales() {
    // Built on the first call; C++ makes the initialisation of a function-local static
    // thread-safe.
    static const std::vector<LocaleId> locales = [] {
        std::vector<LocaleId> out;
        for (std::string_view name : l10n::kLocaleNames)
            out.push_back(fromLocaleName(name));
        return out;
    }();
    return locales;
}

bool isSupportedLocale(const LocaleId &locale) {
    const auto &supported = supportedLocales();
    return std::any_of(supported.begin(), supported.end(),
                       [&](const LocaleId &candidate) { return candidate.language == locale.language; });
}

LocaleId resolveAppLocale(const std::vector<LocaleId> &preferred, const std::vector<LocaleId> &supported) {
    const LocaleId english{QStringLiteral("en"), {}, {}};
    // 1. English first, then the others in their order.
    std::vector<LocaleId> candidates{english};
    for (const auto &locale : supported)
        if (!(locale == english)) candidates.push_back(locale);
    // 2. Nothing preferred: English.
    std::vector<LocaleId> wanted;
    for (const auto &locale : preferred)
        if (locale.isValid()) wanted.push_back(locale);
    if (wanted.empty()) return candidates.front();

    auto first = [&](auto &&matches) -> const LocaleId * {
        auto found = std::find_if(candidates.begin(), candidates.end(), matches);
        return found == candidates.end() ? nullptr : &*found;
    };
    std::optional<LocaleId> languageMatch;
    std::optional<LocaleId> countryMatch;
    // 3. Each preferred locale in order.
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const LocaleId &user = wanted[i];
        if (first([&](const LocaleId &c) { return c == user; })) return user;
        if (!user.script.isEmpty())
            if (auto match =
                    first([&](const LocaleId &c) { return c.language == user.language && c.script == user.script; }))
                return *match;
        if (!user.country.isEmpty())
            if (auto match =
                    first([&](const LocaleId &c) { return c.language == user.language && c.country == user.country; }))
                return *match;
        // Once an earlier preference has found a language match, a later preference that matches
        // no more closely ends the search with that earlier match.
        if (languageMatch) return *languageMatch;
        if (auto match = first([&](const LocaleId &c) { return c.language == user.language; })) {
            languageMatch = *match;
            // Take candidates en, pt, pt_BR and preferences pt_PT, pt_BR. pt_PT finds no exact or
            // country match, so it sets the language match to pt. The next preference has the same
            // language, so the loop goes on, and pt_BR returns by exact match.
            const bool nextSameLanguage = i + 1 < wanted.size() && wanted[i + 1].language == user.language;
            if (i == 0 && !nextSameLanguage) return *languageMatch;
        }
        // A candidate of any language in the user's country is kept as a weaker fallback; only the
        // first one found counts.
        if (!countryMatch && !user.country.isEmpty())
            if (auto match = first([&](const LocaleId &c) { return c.country == user.country; })) countryMatch = *match;
    }
    // 4. The language match, else the country match, else English.
    if (languageMatch) return *languageMatch;
    if (countryMatch) return *countryMatch;
    return candidates.front();
}

// Unreadable tags give an empty language and are dropped by the isValid check in the resolver.
LocaleId resolveAppLocale(const QStringList &preferredTags) {
    std::vector<LocaleId> preferred;
    for (const auto &tag : preferredTags)
        preferred.push_back(LocaleId::fromTag(tag));
    return resolveAppLocale(preferred);
}

std::unique_ptr<AppLocalizations> lookupAppLocalizations(const LocaleId &locale) {
    // Chinese with CN or TW picks that country's class; any other zh, such as zh_HK, takes the
    // plain zh class below.
    if (locale.language == u"zh" && (locale.country == u"CN" || locale.country == u"TW"))
        return l10n::createLocalizations((locale.language + u'_' + locale.country).toStdString());
    if (auto texts = l10n::createLocalizations(locale.language.toStdString())) return texts;
    throw ArgumentError("AppLocalizations.delegate failed to load unsupported locale \"" + locale.name().toStdString() +
                        "\". This is likely a fault of the generator of the localisation classes; please report it "
                        "with a small sample that shows it and the generator's configuration.");
}

std::unique_ptr<AppLocalizations> systemLocalizations(const std::optional<LocaleId> &locale) {
    // An explicit locale still goes through the resolver, so one outside the supported set falls
    // back just as a preference would.
    const LocaleId resolved =
        locale ? resolveAppLocale(std::vector<LocaleId>{*locale}) : resolveAppLocale(QLocale::system().uiLanguages());
    return lookupAppLocalizations(resolved);
}

bool isRightToLeft(const LocaleId &locale) {
    // ICU decides from the locale built from name(), including its script code when one is
    // present.
    return icu::Locale(locale.name().toStdString().c_str()).isRightToLeft();
}

} // namespace zorim::app
