/*
 * Measures how long a stored profile takes to come up, and how long date labels take, each against
 * a bare baseline. BM_ComposeToReady composes the full service stack to its ready state;
 * BM_RawOpenProfile only opens the database with sqlite and reads preference keys. BM_DateLabel
 * asks DatesController for labels; BM_RawIcuFormat formats the same instants with prebuilt ICU
 * formatters. The two start-up benchmarks share one Profile, built on first use by writing
 * preferences and then opening, filling and closing the database in that order.
 */
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <map>
#include <string>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "app/app_services.h"
#include "app/startup/service_composition.h"
#include "controller/dates_controller.h"
#include "controller/loading_controller.h"
#include "l10n/locale_resolution.h"
#include "service/preferences/qsettings_preferences_store.h"
#include "service/storage/database_service.h"

using namespace zorim;
using namespace zorim::app;

namespace {

// Number of rows fill inserts. It is also why the profile is built only once per process.
constexpr int kStoredMessages = 10'000;

// Keys the raw benchmark reads on every iteration. Profile writes only some of them, so the rest
// are looked up while absent, as a fresh install would look them up.
const char *const kProfileKeys[] = {"device_id",
                                    "community_terms_version",
                                    "area_public_notice_v1",
                                    "community_muted",
                                    "community_hidden",
                                    "private_birth_date_v1",
                                    "username",
                                    "age",
                                    "gender",
                                    "discoverable",
                                    "share_age",
                                    "share_gender",
                                    "trusted_peers",
                                    "blacklist",
                                    "messageRetentionPolicy",
                                    "notificationCooldown"};

// Coroutine that completes at once with the folder, so the database's folder lambda below can hand
// it back as a task.
QCoro::Task<std::string> folderOf(std::string folder) {
    co_return folder;
}

// Inserts one message at a time, awaiting each before building the next. Peers cycle through 20
// ids, even rows are sent by "me" and odd rows are received, and times step one second from start.
// For example, i = 21 gives a message from peer-1 to "me", stamped start + 21 s.
QCoro::Task<> fill(DatabaseService *service) {
    const TimePoint start = parseIso("2025-03-01T10:00:00.000").time;
    for (int i = 0; i < kStoredMessages; ++i) {
        // Built outside the co_await expression: GCC 12 mishandles temporaries inside one.
        const std::string peer = "peer-" + std::to_string(i % 20);
        const bool sent = i % 2 == 0;
        Message message(MessageFields{.sent = sent,
                                      .toDeviceId = sent ? peer : std::string("me"),
                                      .fromDeviceId = sent ? std::string("me") : peer,
                                      .message = "Message number " + std::to_string(i),
                                      .dateTime = IsoDateTime{start + std::chrono::seconds(i), false},
                                      .status = MessageStatus::delivered});
        auto insert = service->insertMessage(std::move(message), "hash");
        co_await std::move(insert);
    }
}

/// A profile as a user who passed the gates leaves it: settings, lists and 10,000 messages.
struct Profile {
    QTemporaryDir dir;
    // The && chain stops at the first setter that fails, so a single false skips the remaining
    // writes and ends in the throw below.
    Profile() {
        QSettingsPreferencesStore prefs(dir.filePath(QStringLiteral("preferences.json")));
        bool saved = prefs.setString("device_id", "abc123def456") && prefs.setInt("community_terms_version", 2) &&
                     prefs.setString("private_birth_date_v1", "1990-04-02") && prefs.setString("username", "Ada") &&
                     prefs.setString("age", "35") && prefs.setBool("discoverable", true) &&
                     prefs.setStringList("trusted_peers", {"peer-1", "peer-2"}) &&
                     prefs.setStringList("blacklist", {"peer-9"}) &&
                     prefs.setString("messageRetentionPolicy", "unlimited");
        if (!saved) throw std::runtime_error("profile not saved");
        // The lambda holds its own std::string copy of the path, independent of the QString from
        // dir.
        DatabaseService database([folder = dir.path().toStdString()]() { return folderOf(folder); });
        // Each step is waited on synchronously: the database is opened before fill inserts into
        // it, and closed only after every insert has finished.
        QCoro::waitFor(database.database());
        QCoro::waitFor(fill(&database));
        QCoro::waitFor(database.close());
    }
};

/// Made once per process: filling 10,000 messages costs far more than what is measured.
Profile &sharedProfile() {
    // A function-local static is built on the first call only, so the fill happens once per
    // process and only if a benchmark using it runs. The temporary folder is removed when the
    // static is destroyed at exit.
    static Profile profile;
    return profile;
}

// ru_maxrss is the process-wide high-water mark, so the reported value also includes the profile
// fill and any benchmark that ran earlier.
long peakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Ready means LoadingController reports no loading right after composition. The reset then runs
// inside the same timed call, so the next iteration composes from scratch.
QCoro::Task<> composeAndReset(CompositionOptions options, bool *ready) {
    auto services = co_await composeServices(options);
    *ready = !services->read<LoadingController>()->loading.value();
    co_await services->reset();
}

void BM_ComposeToReady(benchmark::State &state) {
    Profile &profile = sharedProfile();
    RouterClock clock;
    CompositionOptions options;
    options.dataFolder = profile.dir.path();
    options.clock = &clock;
    // Wall time of each step of the fixed order, so every service's share of start-up is named.
    std::map<std::string, double, std::less<>> stepMicros;
    auto mark = std::chrono::steady_clock::now();
    // Each step is charged the time since the previous step ended, or since the iteration started
    // for the first step.
    options.onStep = [&](AppServices &, std::string_view step) {
        const auto now = std::chrono::steady_clock::now();
        stepMicros[std::string(step)] += std::chrono::duration<double, std::micro>(now - mark).count();
        mark = now;
    };
    for (auto _ : state) {
        bool ready = false;
        // Restarting the mark keeps the previous iteration's reset out of the first step's time,
        // although the reset still counts in the iteration time.
        mark = std::chrono::steady_clock::now();
        QCoro::waitFor(composeAndReset(options, &ready));
        if (!ready) state.SkipWithError("start-up did not finish");
    }
    state.counters["peak_rss_kb"] = static_cast<double>(peakKilobytes());
    // Each counter is a per-iteration mean: a step totalling 300 µs over 3 iterations reports 100
    // as "<step>_us".
    for (const auto &[step, micros] : stepMicros)
        state.counters[step + "_us"] = micros / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ComposeToReady)->Unit(benchmark::kMicrosecond);

void BM_RawOpenProfile(benchmark::State &state) {
    Profile &profile = sharedProfile();
    const std::string path = profile.dir.filePath(QStringLiteral("zorimtalk.db")).toStdString();
    const QString prefsPath = profile.dir.filePath(QStringLiteral("preferences.json"));
    for (auto _ : state) {
        sqlite3 *db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        // Switching to WAL and reading user_version mirrors what an open does, without any schema
        // work or queries on messages.
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr);
        sqlite3_step(stmt);
        benchmark::DoNotOptimize(sqlite3_column_int(stmt, 0));
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        // Uses the store's own format, so the same file is parsed the way
        // QSettingsPreferencesStore parses it.
        QSettings settings(prefsPath, QSettingsPreferencesStore::format());
        for (const char *key : kProfileKeys)
            benchmark::DoNotOptimize(settings.value(QLatin1String(key)));
    }
    state.counters["peak_rss_kb"] = static_cast<double>(peakKilobytes());
}
BENCHMARK(BM_RawOpenProfile)->Unit(benchmark::kMicrosecond);

// The five label cases, in rotation: just now, today, yesterday, weekday, full date.
const Micros kAges[] = {std::chrono::seconds(20), std::chrono::hours(2), std::chrono::hours(26), std::chrono::hours(60),
                        std::chrono::hours(24 * 9)};
const TimePoint kNow = TimePoint(std::chrono::seconds(1'800'000'000)); // a weekday, 08:00 UTC

void BM_DateLabel(benchmark::State &state) {
    AppServices services;
    // A fixed clock keeps each age's label case stable across runs.
    ManualClock clock(kNow);
    DatesController dates(services, clock, QStringLiteral("Europe/Berlin"));
    const std::unique_ptr<AppLocalizations> locales[] = {lookupAppLocalizations({QStringLiteral("en"), {}, {}}),
                                                         lookupAppLocalizations({QStringLiteral("de"), {}, {}}),
                                                         lookupAppLocalizations({QStringLiteral("ja"), {}, {}})};
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            // Ages cycle by 5 and locales by 3, so all 15 pairs repeat every 15 calls. For
            // example, i = 7 asks for 26 hours ago ("yesterday") in German.
            benchmark::DoNotOptimize(dates.getVerboseDateTimeRepresentation(kNow - kAges[i % 5], *locales[i % 3]));
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_DateLabel)->Unit(benchmark::kMicrosecond);

/// One cached ICU formatter per pattern and locale, formatting what each case needs.
void BM_RawIcuFormat(benchmark::State &state) {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone("Europe/Berlin"));
    // Nine formatters: locale en, de, ja gives 0, 1, 2, and pattern time, weekday, date gives 0,
    // 1, 2. For example, ja weekday sits at 2 * 3 + 1 = 7.
    std::vector<std::unique_ptr<icu::SimpleDateFormat>> formats; // [locale * 3 + pattern]
    for (const char *name : {"en", "de", "ja"}) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Locale locale(name);
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(locale, status));
        for (const char *skeleton : {"jm", "EEEE", "yMd"}) {
            auto format = std::make_unique<icu::SimpleDateFormat>(
                generator->getBestPattern(icu::UnicodeString(skeleton), status), locale, status);
            format->setTimeZone(*zone);
            formats.push_back(std::move(format));
        }
    }
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            // Same rotation as BM_DateLabel. Kinds 1 and 2 format only the time, kind 3 adds the
            // weekday (base + 1) and kind 4 adds the full date (base + 2). For example, i = 9 is
            // kind 4 in en, using formats[0] and formats[2].
            const int kind = i % 5;
            if (kind == 0) continue; // "just now" formats nothing
            const double at = static_cast<double>(epochMillis(kNow - kAges[kind]));
            const int base = (i % 3) * 3;
            icu::UnicodeString clock;
            formats[base]->format(at, clock);
            benchmark::DoNotOptimize(clock);
            if (kind >= 3) {
                icu::UnicodeString extra;
                formats[base + (kind == 3 ? 1 : 2)]->format(at, extra);
                benchmark::DoNotOptimize(extra);
            }
        }
    }
    // Counts all 1000 cases, including the skipped "just now" ones, so items per second compares
    // directly with BM_DateLabel.
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_RawIcuFormat)->Unit(benchmark::kMicrosecond);

} // namespace
