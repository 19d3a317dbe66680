/*
 * Tests how a preferred-locale list resolves to one of the supported locales, and that
 * systemLocalizations picks its texts the same way. tags() parses each string with
 * Locale::fromTag.
 */
#include <gtest/gtest.h>

#include "service/locale/localizations.h"

namespace zorim::app::shell_texts {
namespace {

std::vector<Locale> tags(std::initializer_list<const char *> list) {
    std::vector<Locale> out;
    for (const char *tag : list)
        out.push_back(Locale::fromTag(QString::fromLatin1(tag)));
    return out;
}

TEST(LocaleResolutionTest, ChoosesASupportedLocaleWithEnglishAsTheFallback) {
    const struct {
        std::initializer_list<const char *> preferred;
        const char *chosen;
    } cases[] = {
        {{"sv"}, "en"},
        {{"sv_SE"}, "en"},
        {{}, "en"},
        {{"zh_TW"}, "zh_TW"},
        {{"zh-Hant-TW"}, "zh_TW"},
        {{"zh_CN"}, "zh_CN"},
        {{"zh"}, "zh"},
        {{"pt_BR"}, "pt"},
        {{"de_DE.UTF-8"}, "de"},
        {{"sv", "de"}, "de"}, // the first preferred locale that matches wins
        {{"in_ID"}, "id"},    // old code for Indonesian
        {{"en_GB", "fr"}, "en"},
        {{"C"}, "en"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(resolveAppLocale(tags(c.preferred), supportedLocales()).name(), QString::fromLatin1(c.chosen))
            << (c.preferred.size() ? *c.preferred.begin() : "(none)");
    }
    // The supported list holds exactly 26 locales.
    EXPECT_EQ(supportedLocales().size(), 26u);
}

TEST(LocaleResolutionTest, SystemLocalizationsFollowTheGivenLocaleOrThePlatform) {
    EXPECT_EQ(systemLocalizations(QStringLiteral("zh_TW"))->localeName(), "zh_TW");
    EXPECT_EQ(systemLocalizations(QStringLiteral("pt_BR"))->localeName(), "pt");
    // An unsupported locale yields the English texts, whose templates fill in the given time, file
    // and sender.
    EXPECT_EQ(systemLocalizations(QStringLiteral("sv"))->localeName(), "en");
    const auto english = systemLocalizations(QStringLiteral("en"));
    EXPECT_EQ(english->yesterday(QStringLiteral("9:30 PM")), "Yesterday, 9:30 PM");
    EXPECT_EQ(english->notificationFileBody(QStringLiteral("a.pdf"), QStringLiteral("Ana")),
              "Receiving a.pdf from Ana");
}

} // namespace
} // namespace zorim::app::shell_texts
