/*
 * Tests how a count picks a plural form and how the generated methods use that form. formFor
 * reduces each check to the rule and table of one locale. The first test pins the form for chosen
 * counts in many languages. The second checks the rendered strings in English and Arabic, and
 * checks that four languages render the same form that formFor picks. The last test runs every
 * compiled locale over the counts 0 to 1000 and one million, and needs a non-empty form and no
 * leftover brace for each.
 */
#include "l10n/app_localizations.h"
#include "l10n/locale_resolution.h"
#include "l10n/text_table.h"

#include <gtest/gtest.h>

using namespace zorim::app;
using l10n::PluralForm;

namespace {

// Hands the locale's rule and the forms its table declares to selectPluralForm together, so the
// expected form is judged against what that table carries.
PluralForm formFor(const char *localeName, qint64 count) {
    const auto &table = l10n::languageTable(localeName);
    return l10n::selectPluralForm(l10n::pluralRulesFor(localeName), table.pluralForms, count);
}

} // namespace

TEST(PluralForms, EachLanguageChoosesTheFormOfItsRule) {
    struct Case {
        const char *locale;
        qint64 count;
        PluralForm form;
    };
    // Counts near the edges of each rule: Arabic 101 gives Other but 103 gives Few, and Polish 12
    // gives Other but 22 gives Few.
    const std::vector<Case> cases = {
        {"en", 0, PluralForm::Other},   {"en", 1, PluralForm::One},         {"en", 2, PluralForm::Other},
        {"ar", 0, PluralForm::Zero},    {"ar", 1, PluralForm::One},         {"ar", 2, PluralForm::Two},
        {"ar", 5, PluralForm::Few},     {"ar", 11, PluralForm::Many},       {"ar", 100, PluralForm::Other},
        {"ar", 101, PluralForm::Other}, {"ar", 103, PluralForm::Few},       {"pl", 2, PluralForm::Few},
        {"pl", 5, PluralForm::Other},   {"pl", 12, PluralForm::Other},      {"pl", 22, PluralForm::Few},
        {"ru", 21, PluralForm::One},    {"ru", 11, PluralForm::Other},      {"ru", 3, PluralForm::Few},
        {"fr", 0, PluralForm::One},     {"fr", 1000000, PluralForm::Other}, // CLDR's French "many" falls back
        {"hi", 0, PluralForm::One},     {"pt", 0, PluralForm::One},         {"ro", 2, PluralForm::Few},
        {"ro", 20, PluralForm::Other},  {"ro", 0, PluralForm::Few},         {"ja", 1, PluralForm::One},
        {"ja", 5, PluralForm::Other},   {"zh_TW", 1, PluralForm::One},      {"zh_CN", 7, PluralForm::Other},
    };
    // EXPECT_EQ keeps going after a mismatch, so one run reports every wrong case along with its
    // locale and count.
    for (const auto &c : cases)
        EXPECT_EQ(formFor(c.locale, c.count), c.form) << c.locale << " " << c.count;
}

TEST(PluralForms, TheMethodWritesTheCountIntoTheChosenForm) {
    // Only the language part of the locale id is set.
    const auto english = lookupAppLocalizations({"en", {}, {}});
    EXPECT_EQ(english->groupMembersCount(1), "1 member");
    EXPECT_EQ(english->groupMembersCount(0), "0 members");
    EXPECT_EQ(english->groupUnreadCount(1000), "1000 unread messages"); // ASCII digits, no grouping
    EXPECT_EQ(english->areaAudience(1000), "≈ 1000 people");
    EXPECT_EQ(english->peerAge(27), "27 years old");
    // The smallest int is written as -2147483647 - 1 because the literal 2147483648 does not fit
    // in an int; it is rendered with its sign and no wrap.
    EXPECT_EQ(english->peerAge(-2147483647 - 1), "-2147483648 years old");
    // Arabic too writes the count in ASCII digits; only the callers format numbers natively.
    EXPECT_EQ(lookupAppLocalizations({"ar", {}, {}})->areaAudience(1000), "≈ 1000 شخص");

    // Each language's method renders the form the rule picks.
    const QStringView arguments[] = {u"5"};
    // Row 0 of table.plurals is taken to be groupMembersCount's row, and "5" is the only argument
    // given to buildText.
    for (const char *locale : {"ar", "pl", "ru", "ro"}) {
        const auto texts = lookupAppLocalizations(LocaleId::fromTag(QString::fromLatin1(locale)));
        const auto &table = l10n::languageTable(locale);
        // The PluralForm value indexes a column of the table directly, so the enum order must
        // match the column order.
        const auto form = static_cast<int>(formFor(locale, 5));
        EXPECT_EQ(texts->groupMembersCount(5), l10n::buildText(table.plurals[0][form], arguments)) << locale;
    }
}

TEST(PluralForms, EveryLanguageHasAFormForEveryCountAndLeavesNoBrace) {
    std::vector<qint64> counts;
    for (qint64 n = 0; n <= 1000; ++n)
        counts.push_back(n);
    counts.push_back(1'000'000);
    for (std::string_view name : l10n::kLocaleNames) {
        const std::string locale(name);
        const auto &table = l10n::languageTable(locale);
        const auto texts = l10n::createLocalizations(locale);
        ASSERT_TRUE(texts) << locale;
        for (qint64 n : counts) {
            const auto form = static_cast<int>(formFor(locale.c_str(), n));
            // Both plural rows must have at least one part in the chosen form; an empty form would
            // render nothing.
            for (int row = 0; row < 2; ++row)
                ASSERT_GT(table.plurals[row][form].count, 0) << locale << " " << n;
            // The methods take int, and one million still fits after the cast.
            for (const QString &text :
                 {texts->groupMembersCount(static_cast<int>(n)), texts->groupUnreadCount(static_cast<int>(n))}) {
                // A brace left in the output means a placeholder was never substituted. ASSERT
                // ends the test at the first bad text.
                ASSERT_FALSE(text.contains(u'{') || text.contains(u'}')) << locale << " " << text.toStdString();
                ASSERT_FALSE(text.isEmpty()) << locale << " " << n;
            }
        }
    }
}
