// Interface texts: look-ups through the generated classes against reading a plain array, and plural
// texts against ICU's bare plural selection.

#include "l10n/app_localizations.h"
#include "l10n/locale_resolution.h"
#include "l10n/text_table.h"

#include <benchmark/benchmark.h>

#include <unicode/locid.h>
#include <unicode/plurrule.h>

#include <array>
#include <memory>

using namespace zorim::app;

namespace {

constexpr int kLookups = 10'000;

const QString kName = QStringLiteral("Amina");
const QString kFile = QStringLiteral("notes.pdf");
const QString kSize = QStringLiteral("12.5");

// Four plain texts and four texts with arguments, read in turn.
qsizetype lookUp(const AppLocalizations &texts, int i) {
    // The low three bits cycle through eight cases, so 10,000 lookups read each text 1,250 times.
    switch (i & 7) {
    case 0:
        return texts.attachFileAction().size();
    case 1:
        return texts.cancel().size();
    case 2:
        return texts.groupConsent().size();
    case 3:
        return texts.verifiedContact().size();
    case 4:
        return texts.conversationRequestTitle(kName).size();
    case 5:
        return texts.notificationFileBody(kFile, kName).size();
    case 6:
        return texts.fileSizeKilobytes(kSize).size();
    default:
        // This case only runs when i & 7 is 7, so i & 63 takes the eight values 7, 15, 23, …, 63.
        return texts.peerAge(i & 63).size();
    }
}

void BM_TextLookup(benchmark::State &state) {
    // The English table is fetched once, outside the timed loop.
    const auto texts = lookupAppLocalizations({"en", {}, {}});
    for (auto _ : state) {
        qsizetype total = 0;
        for (int i = 0; i < kLookups; ++i)
            total += lookUp(*texts, i);
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK(BM_TextLookup);

// The same strings in a plain array, with the same arguments joined in by hand.
struct RawTexts {
    // Same order as cases 0 to 3 of lookUp, so index i & 3 reads the matching text.
    std::array<QString, 4> plain = {QStringLiteral("Attach a file"), QStringLiteral("Cancel"),
                                    QStringLiteral("Joining shares your nickname and stable public keys with every "
                                                   "member. This authorizes this group only; private conversations "
                                                   "require a separate agreement. Check the invited people before "
                                                   "joining."),
                                    QStringLiteral("Verified device")};
    QString request = QStringLiteral(" would like to chat with you");
    QString receiving = QStringLiteral("Receiving ");
    QString from = QStringLiteral(" from ");
    QString kib = QStringLiteral(" KiB");
    QString yearsOld = QStringLiteral(" years old");
};

// Sums the sizes first so that the single reserve covers every append.
QString joined(std::initializer_list<QStringView> pieces) {
    qsizetype size = 0;
    for (QStringView piece : pieces)
        size += piece.size();
    QString out;
    out.reserve(size);
    for (QStringView piece : pieces)
        out.append(piece);
    return out;
}

void BM_RawTextArray(benchmark::State &state) {
    // Built once before timing, so only reads and joins are measured.
    const RawTexts raw;
    for (auto _ : state) {
        qsizetype total = 0;
        for (int i = 0; i < kLookups; ++i) {
            switch (i & 7) {
            case 4:
                total += joined({kName, raw.request}).size();
                break;
            case 5:
                total += joined({raw.receiving, kFile, raw.from, kName}).size();
                break;
            case 6:
                total += joined({kSize, raw.kib}).size();
                break;
            case 7:
                // The same eight ages as peerAge receives in lookUp, formatted by hand.
                total += joined({QString::number(i & 63), raw.yearsOld}).size();
                break;
            default:
                // Copies the stored string so each read yields its own QString, and its size is
                // summed like the lookup results.
                total += QString(raw.plain[static_cast<std::size_t>(i & 3)]).size();
            }
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK(BM_RawTextArray);

void BM_PluralSelect(benchmark::State &state) {
    // Arabic uses all six plural categories, and 0 to 999 reaches each of them.
    const auto arabic = lookupAppLocalizations({"ar", {}, {}});
    for (auto _ : state) {
        qsizetype total = 0;
        // Each call selects the plural form for n and returns the text built from it.
        for (int n = 0; n < 1000; ++n)
            total += arabic->groupMembersCount(n).size();
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_PluralSelect);

void BM_RawIcuPluralSelect(benchmark::State &state) {
    UErrorCode status = U_ZERO_ERROR;
    // forLocale hands back an object the caller owns, so unique_ptr deletes it.
    std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icu::Locale("ar"), status));
    for (auto _ : state) {
        int32_t total = 0;
        for (int n = 0; n < 1000; ++n)
            total += rules->select(n).length();
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_RawIcuPluralSelect);

} // namespace
