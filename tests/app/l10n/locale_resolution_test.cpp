/*
 * Tests locale handling: LocaleId::fromTag canonicalising tags, resolveAppLocale picking the
 * supported locale to show for a preferred list, systemLocalizations and lookupAppLocalizations
 * returning text objects, and the ordered supported list with its right-to-left flags. Case tables
 * are checked in loops, with the input streamed into each failure message.
 */
#include "l10n/locale_resolution.h"

#include "core/errors.h"

#include <QLocale>
#include <gtest/gtest.h>

using namespace zorim::app;

namespace {

// Keeps the tags exactly as given, unlike qtExpanded, which lets QLocale add forms.
QStringList tags(std::initializer_list<const char *> names) {
    QStringList out;
    for (const char *name : names)
        out << QString::fromLatin1(name);
    return out;
}

// What Qt 6.4 lists for a platform locale: the locale with likely script, without it, and the bare
// language ("zh_TW" gives zh-Hant-TW, zh-TW).
QStringList qtExpanded(std::initializer_list<const char *> names) {
    QStringList out;
    // Each locale's uiLanguages are appended in input order, so a case sees the list as the
    // platform would give it.
    for (const char *name : names)
        out << QLocale(QString::fromLatin1(name)).uiLanguages();
    return out;
}

} // namespace

TEST(LocaleResolution, TagsAreCanonicalisedWithTheirCurrentCodes) {
    struct Case {
        const char *tag;
        const char *name;
    };
    // Old language codes map to current ones (in to id, iw to he) and replaced country codes
    // likewise; an encoding after '.' or a modifier after '@' is dropped; C, und and the empty tag
    // give an empty name.
    const std::vector<Case> cases = {
        {"in_ID", "id_ID"}, {"iw", "he"},
        {"mo", "ro"},       {"ji", "yi"},
        {"jw", "jv"},       {"de_DD", "de_DE"},
        {"my_BU", "my_MM"}, {"zh-Hant-TW", "zh_Hant_TW"},
        {"pt_BR", "pt_BR"}, {"de_DE.UTF-8@euro", "de_DE"},
        {"C", ""},          {"und", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LocaleId::fromTag(QString::fromLatin1(c.tag)).name(), c.name) << c.tag;
}

TEST(LocaleResolution, PreferredLocalesResolveAsTheInterfaceShowsThem) {
    struct Case {
        QStringList preferred;
        const char *resolved;
    };
    // The first entry with a supported match wins. A language without texts, such as sv or gu_IN,
    // falls through to the next entry, or to en when none is left. Portuguese, French and Spanish
    // drop the country. An unsupported language in Taiwan takes the zh_TW locale.
    const std::vector<Case> cases = {
        {{}, "en"},
        {tags({"zh_CN"}), "zh_CN"},
        {tags({"zh_TW"}), "zh_TW"},
        {tags({"zh_HK"}), "zh_CN"}, // Chinese without a supported country meets zh_CN first
        {tags({"zh"}), "zh"},
        {tags({"zh-Hant"}), "zh_CN"},
        {tags({"zh-Hant-TW"}), "zh_TW"},
        {tags({"in_ID"}), "id"},
        {tags({"mo"}), "ro"},
        {tags({"gu_IN"}), "en"},
        {tags({"sv"}), "en"},
        {tags({"sv_SE"}), "en"},
        {tags({"de_DE.UTF-8"}), "de"},
        {tags({"sv", "de"}), "de"}, // the first preferred locale that matches wins
        {tags({"en_GB", "fr"}), "en"},
        {tags({"fr_CA"}), "fr"},
        {tags({"pt_BR"}), "pt"},
        {tags({"es_MX", "es_ES"}), "es"},
        {tags({"ja", "ko"}), "ja"},
        {tags({"gu_IN", "de_DE"}), "de"},
        {tags({"ug_CN", "de"}), "de"},
        {tags({"ug_CN"}), "zh_CN"}, // an unsupported language in China: the Chinese locale
        {tags({"ug_TW", "sv"}), "zh_TW"},
        {tags({"C"}), "en"},
        {tags({"C", "de_DE"}), "de"},
        // Lists as Qt expands the platform's locales.
        {qtExpanded({"zh_HK"}), "zh_CN"},
        {qtExpanded({"zh_TW"}), "zh_TW"},
        {qtExpanded({"zh_CN"}), "zh_CN"},
        {qtExpanded({"in_ID"}), "id"},
        {qtExpanded({"gu_IN", "de_DE"}), "de"},
        {qtExpanded({"ug_CN", "de"}), "de"},
        {qtExpanded({"pt_BR"}), "pt"},
        {qtExpanded({"en_US", "fr_FR"}), "en"},
    };
    for (const auto &c : cases) {
        const LocaleId resolved = resolveAppLocale(c.preferred);
        EXPECT_EQ(resolved.name(), c.resolved) << c.preferred.join(u',').toStdString();
    }
}

TEST(LocaleResolution, SystemLocalizationsFollowTheGivenLocaleOrThePlatform) {
    EXPECT_EQ(systemLocalizations(LocaleId::fromTag(u"zh_TW"))->localeName(), "zh_TW");
    EXPECT_EQ(systemLocalizations(LocaleId::fromTag(u"pt_BR"))->localeName(), "pt");
    EXPECT_EQ(systemLocalizations(LocaleId::fromTag(u"sv"))->localeName(), "en");
    // Without an argument the platform's uiLanguages are resolved, so the result must equal
    // resolving them directly.
    EXPECT_EQ(systemLocalizations()->localeName(), resolveAppLocale(QLocale::system().uiLanguages()).name());
    const auto english = systemLocalizations(LocaleId::fromTag(u"en"));
    // The English texts fill their arguments into fixed phrases.
    EXPECT_EQ(english->yesterday(QStringLiteral("9:30 PM")), "Yesterday, 9:30 PM");
    EXPECT_EQ(english->notificationFileBody(QStringLiteral("a.pdf"), QStringLiteral("Ana")),
              "Receiving a.pdf from Ana");
}

TEST(LocaleResolution, LookupPicksTheClassByLanguageAndTheChineseCountries) {
    struct Case {
        LocaleId locale;
        const char *localeName;
    };
    // Only CN and TW keep a country. Hong Kong, a bare zh and zh-Hant without a country all give
    // zh, and Brazilian Portuguese and British English drop the country.
    const std::vector<Case> cases = {
        {{"zh", {}, "CN"}, "zh_CN"}, {{"zh", {}, "TW"}, "zh_TW"}, {{"zh", "Hant", "TW"}, "zh_TW"},
        {{"zh", {}, "HK"}, "zh"},    {{"zh", {}, {}}, "zh"},      {{"zh", "Hant", {}}, "zh"},
        {{"pt", {}, "BR"}, "pt"},    {{"en", {}, "GB"}, "en"},    {LocaleId::fromTag(u"in"), "id"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lookupAppLocalizations(c.locale)->localeName(), c.localeName) << c.localeName;

    const auto taiwan = lookupAppLocalizations({"zh", {}, "TW"});
    const auto china = lookupAppLocalizations({"zh", {}, "CN"});
    // Both Chinese countries use AppLocalizationsZh. The mainland's toolkit ok matches plain zh,
    // while Taiwan has its own.
    EXPECT_NE(dynamic_cast<const AppLocalizationsZh *>(taiwan.get()), nullptr);
    EXPECT_NE(dynamic_cast<const AppLocalizationsZh *>(china.get()), nullptr);
    EXPECT_EQ(china->toolkit().ok(), lookupAppLocalizations({"zh", {}, {}})->toolkit().ok());
    EXPECT_EQ(taiwan->toolkit().ok(), QStringLiteral("確定"));
}

TEST(LocaleResolution, LookupOfAnUnsupportedLanguageFailsWithTheLocaleName) {
    // Support is judged on language and country, so zh with a Hant script in HK counts as
    // supported while sv does not.
    EXPECT_FALSE(isSupportedLocale({"sv", {}, "SE"}));
    EXPECT_TRUE(isSupportedLocale({"zh", "Hant", "HK"}));
    try {
        lookupAppLocalizations({"sr", "Latn", "RS"});
        ADD_FAILURE() << "accepted";
    } catch (const zorim::ArgumentError &error) {
        // rfind from position 0 only checks that the message starts with this text, which names
        // the full locale in quotes.
        EXPECT_EQ(std::string(error.what())
                      .rfind(R"(AppLocalizations.delegate failed to load unsupported locale "sr_Latn_RS". )", 0),
                  0u)
            << error.what();
    }
}

TEST(LocaleResolution, SupportedLocalesKeepTheirOrderAndRightToLeftFollowsTheScript) {
    const auto &supported = supportedLocales();
    // There are 26 entries, in a fixed order: ar first, then the three Chinese locales last as
    // zh_CN, zh_TW and zh.
    ASSERT_EQ(supported.size(), 26u);
    EXPECT_EQ(supported.front().name(), "ar");
    EXPECT_EQ(supported[23].name(), "zh_CN");
    EXPECT_EQ(supported[24].name(), "zh_TW");
    EXPECT_EQ(supported[25].name(), "zh");
    // Among the supported locales, only ar and ur are expected to be right-to-left.
    for (const auto &locale : supported)
        EXPECT_EQ(isRightToLeft(locale), locale.language == u"ar" || locale.language == u"ur")
            << locale.name().toStdString();
}
