/*
 * Turns the generator's compiled texts into QStrings and chooses plural forms. A TextForm is a run
 * of literal and argument parts, which plainText and buildText join. IntegerText supplies count
 * arguments without allocating. selectPluralForm combines exact values, ICU rules from
 * pluralRulesFor and the language's given-forms bitmask.
 */
#include "l10n/text_table.h"

#include <unicode/locid.h>
#include <unicode/plurrule.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace zorim::app::l10n {

namespace {

// Bit n stands for the form with enum value n, so a mask of 0b100010 gives One and Other.
bool gives(std::uint8_t forms, PluralForm form) {
    return (forms & (1u << static_cast<unsigned>(form))) != 0;
}

// The first letter decides, except that one and other share an o and differ at the second letter.
PluralForm categoryOf(const icu::UnicodeString &keyword) {
    // CLDR keywords: zero, one, two, few, many, other.
    if (keyword.length() < 3) return PluralForm::Other;
    switch (keyword.charAt(0)) {
    case u'z':
        return PluralForm::Zero;
    case u'o':
        return keyword.charAt(1) == u'n' ? PluralForm::One : PluralForm::Other;
    case u't':
        return PluralForm::Two;
    case u'f':
        return PluralForm::Few;
    case u'm':
        return PluralForm::Many;
    default:
        return PluralForm::Other;
    }
}

} // namespace

QString plainText(const TextForm &form) {
    // A single literal part wraps the static data without copying; any other form, including an
    // empty one, goes through buildText.
    if (form.count == 1 && form.parts[0].argument < 0)
        return QString::fromRawData(reinterpret_cast<const QChar *>(form.parts[0].text), form.parts[0].size);
    return buildText(form, {});
}

IntegerText::IntegerText(qint64 value) {
    // Digits from the end; the magnitude is taken unsigned so the smallest value does not overflow.
    auto magnitude = value < 0 ? 0 - static_cast<quint64>(value) : static_cast<quint64>(value);
    do {
        _digits[--_start] = static_cast<char16_t>(u'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    // For -1234 the loop writes 4, 3, 2, 1 backwards, then the sign, and view() starts at the
    // sign.
    if (value < 0) _digits[--_start] = u'-';
}

QString buildText(const TextForm &form, std::span<const QStringView> arguments) {
    // The first pass sums the sizes so the result is allocated once; every argument index in the
    // form must lie within arguments.
    qsizetype size = 0;
    for (std::int32_t i = 0; i < form.count; ++i) {
        const TextPart &part = form.parts[i];
        size += part.argument < 0 ? part.size : arguments[static_cast<std::size_t>(part.argument)].size();
    }
    QString text;
    text.reserve(size);
    for (std::int32_t i = 0; i < form.count; ++i) {
        const TextPart &part = form.parts[i];
        if (part.argument < 0)
            text.append(reinterpret_cast<const QChar *>(part.text), part.size);
        else
            text.append(arguments[static_cast<std::size_t>(part.argument)]);
    }
    return text;
}

PluralForm selectPluralForm(const icu::PluralRules &rules, std::uint8_t givenForms, qint64 count) {
    // Zero and two by value win only when the language gives them; a count of 1 always takes One.
    if (count == 0 && gives(givenForms, PluralForm::Zero)) return PluralForm::Zero;
    if (count == 1) return PluralForm::One;
    if (count == 2 && gives(givenForms, PluralForm::Two)) return PluralForm::Two;
    // Counts within int32 use the integer overload; larger ones go through double.
    const icu::UnicodeString keyword = (count >= INT32_MIN && count <= INT32_MAX)
                                           ? rules.select(static_cast<int32_t>(count))
                                           : rules.select(static_cast<double>(count));
    switch (categoryOf(keyword)) {
    case PluralForm::Zero:
        return gives(givenForms, PluralForm::Zero) ? PluralForm::Zero : PluralForm::Other;
    case PluralForm::One:
        return PluralForm::One;
    case PluralForm::Two:
        if (gives(givenForms, PluralForm::Two)) return PluralForm::Two;
        // A two the language lacks falls to few when given, else other; with a mask of One, Few
        // and Other, two becomes Few.
        return gives(givenForms, PluralForm::Few) ? PluralForm::Few : PluralForm::Other;
    case PluralForm::Few:
        return gives(givenForms, PluralForm::Few) ? PluralForm::Few : PluralForm::Other;
    case PluralForm::Many:
        return gives(givenForms, PluralForm::Many) ? PluralForm::Many : PluralForm::Other;
    case PluralForm::Other:
        break;
    }
    return PluralForm::Other;
}

const icu::PluralRules &pluralRulesFor(const char *localeName) {
    // Rules are immutable once made; building them costs far more than a look-up, so they are
    // made once per locale and kept for the life of the process.
    static std::mutex mutex;
    // std::less<> lets find take a string_view without building a std::string; unique_ptr keeps
    // returned references valid as the map grows.
    static std::map<std::string, std::unique_ptr<icu::PluralRules>, std::less<>> cache;
    const std::lock_guard lock(mutex);
    auto found = cache.find(std::string_view(localeName));
    if (found != cache.end()) return *found->second;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icu::Locale(localeName), status));
    if (U_FAILURE(status) || !rules) throw std::runtime_error("Plural rules unavailable");
    return *cache.emplace(localeName, std::move(rules)).first->second;
}

} // namespace zorim::app::l10n
