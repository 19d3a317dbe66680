#pragma once

#include <QString>

#include <unicode/uversion.h>

#include <cstdint>
#include <span>

U_NAMESPACE_BEGIN
class PluralRules;
U_NAMESPACE_END

namespace zorim::app::l10n {

/// The plural forms a text may give, in CLDR's category order.
enum class PluralForm : std::uint8_t { Zero, One, Two, Few, Many, Other };
inline constexpr int kPluralFormCount = 6;

/// One piece of a compiled text: a literal, or the argument with the given index.
struct TextPart {
    const char16_t *text;
    std::int32_t size;
    std::int32_t argument; // < 0: the literal `text`
};

/// A compiled text: literals and arguments in the order the language needs. A plural form the
/// language does not give has no parts.
struct TextForm {
    const TextPart *parts;
    std::int32_t count;
};

/// Every text of one language class, as the generator compiled it from the language's data file.
struct LanguageTable {
    const char *localeName;
    const TextForm *texts;                       // one per key; for plural keys, the other form
    const TextForm (*plurals)[kPluralFormCount]; // one row per plural key, indexed by `PluralForm`
    const TextForm *toolkit;                     // one per toolkit key
    std::uint8_t pluralForms;                    // bit per `PluralForm` the language gives
};

/// A compiled text with no argument; literal data is static, so no copy is made.
QString plainText(const TextForm &form);

/// Joins the form's literals and the given arguments.
QString buildText(const TextForm &form, std::span<const QStringView> arguments);

/// An integer argument as texts write it in every language: ASCII digits, no grouping. Kept on the
/// stack, so a count costs no allocation of its own.
class IntegerText {
public:
    explicit IntegerText(qint64 value);
    QStringView view() const { return QStringView(_digits + _start, kSize - _start); }

private:
    static constexpr int kSize = 24;
    char16_t _digits[kSize];
    int _start = kSize;
};

/// The form a count takes in a language: zero, one and two by value when the language gives them,
/// otherwise the CLDR category of the count, falling back to the forms the language gives.
PluralForm selectPluralForm(const icu::PluralRules &rules, std::uint8_t givenForms, qint64 count);

/// The CLDR cardinal rules of a locale, made once per locale name and kept for the process.
const icu::PluralRules &pluralRulesFor(const char *localeName);

} // namespace zorim::app::l10n
