/*
 * Loads the stored birth date once through the record store, validates it, and turns it into an
 * age and an access state that a per-minute recheck timer keeps current through refresh. Every
 * caller shares that one load through ready(), so submit always works on loaded state. submit
 * checks a new date, writes it before publishing it, and on a failed write restores the earlier
 * state or blocks a too-young user. retryStorage reruns the load only after a failed read left
 * access unavailable, and onClose stops the timer before the base close runs.
 */
#include "service/eligibility/age_gate_service.h"

#include <QDateTime>
#include <cstdio>

#include "core/errors.h"
#include "service/preferences/preferences_store.h"

namespace zorim::app {

const char *ageAccessName(AgeAccess access) {
    switch (access) {
    case AgeAccess::required:
        return "required";
    case AgeAccess::checking:
        return "checking";
    case AgeAccess::allowed:
        return "allowed";
    case AgeAccess::blocked:
        return "blocked";
    case AgeAccess::unavailable:
        return "unavailable";
    }
    // Reached only for a value outside the five enumerators.
    return "required";
}

DeviceAgeRecordStore::DeviceAgeRecordStore(std::shared_ptr<PreferencesStore> preferences)
    : _preferences(std::move(preferences)) {}

std::optional<std::string> DeviceAgeRecordStore::read() const {
    return _preferences->getString(kKey);
}

bool DeviceAgeRecordStore::write(const std::string &text) {
    return _preferences->setString(kKey, text);
}

AgeGateService::AgeGateService(std::shared_ptr<DeviceAgeRecordStore> store, Clock &clock)
    : _store(std::move(store)), _clock(clock), _recheck(clock, [this]() { refresh(); }) {}

AgeGateService::~AgeGateService() = default;

QCoro::Task<> AgeGateService::onInit() {
    return ready();
}

QCoro::Task<> AgeGateService::onClose() {
    _recheck.stop();
    co_await AppLifecycle::onClose();
}

QCoro::Task<> AgeGateService::ready() {
    return _ready.run([this]() { return _load(); });
}

QDate AgeGateService::today() const {
    // Uses the service's clock, so the date follows that clock rather than the system time, and it
    // is the local date of that instant.
    return QDateTime::fromMSecsSinceEpoch(epochMillis(_clock.now())).date();
}

int AgeGateService::ageOn(QDate birth, QDate day) {
    int years = day.year() - birth.year();
    // One year is taken off until the birthday is reached: born 2008-05-20, on 2024-05-19 gives 16
    // - 1 = 15, on 2024-05-20 gives 16. A 29 February birth in a non-leap year is still short on
    // 28 February (28 < 29) and counts on 1 March (month 3 > 2).
    if (day.month() < birth.month() || (day.month() == birth.month() && day.day() < birth.day())) --years;
    return years;
}

std::string AgeGateService::encodeDate(QDate date) {
    char text[32];
    // Zero-padded, for example 2008-03-07, the same form that _load parses and compares against.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year(), date.month(), date.day());
    return text;
}

void AgeGateService::refresh() {
    const auto birth = birthDate.value();
    // Without a birth date there is nothing to derive; while checking, a running submit or retry
    // keeps the state until it finishes.
    if (!birth || access.value() == AgeAccess::checking) return;
    const QDate now = today();
    const int years = ageOn(*birth, now);
    age = years;
    access = (years < kMinimumAge || years > kMaximumAge || *birth > now) ? AgeAccess::blocked : AgeAccess::allowed;
}

QCoro::Task<> AgeGateService::_load() {
    std::optional<std::string> stored;
    bool readable = true;
    // A throwing read becomes the unavailable state instead of an error, so ready() still
    // completes and retryStorage can try again.
    try {
        stored = _store->read();
    } catch (const std::exception &) {
        readable = false;
    }
    if (!readable) {
        access = AgeAccess::unavailable;
    } else {
        access = AgeAccess::required;
        if (stored) {
            const QDate date = QDate::fromString(QString::fromStdString(*stored), QStringLiteral("yyyy-MM-dd"));
            const QDate now = today();
            const bool valid =
                date.isValid() && encodeDate(date) == *stored && date <= now && ageOn(date, now) <= kMaximumAge;
            if (valid) {
                birthDate = date;
                refresh();
            } else {
                access = AgeAccess::blocked;
            }
        }
    }
    // The recheck runs whatever the outcome; refresh simply returns while no birth date is known.
    startRecheck();
    co_return;
}

void AgeGateService::startRecheck() {
    // Stopped first because retryStorage runs _load a second time.
    _recheck.stop();
    _recheck.start(kRecheckInterval, true);
}

QCoro::Task<> AgeGateService::submit(QDate date, bool replace) {
    co_await ready();
    const AgeAccess previous = access.value();
    // Refused while another submit is writing, while access is checking, blocked or unavailable,
    // or when a date exists and `replace` is false.
    if (_submitting || (previous != AgeAccess::required && previous != AgeAccess::allowed) ||
        (birthDate.value().has_value() && !replace)) {
        throw StateError("Eligibility already decided");
    }
    const QDate day(date.year(), date.month(), date.day());
    const QDate now = today();
    if (!day.isValid() || day > now || ageOn(day, now) > kMaximumAge) throw ArgumentError("Invalid date");
    const int years = ageOn(day, now);
    _submitting = true;
    // A user already allowed who stays old enough keeps allowed during the write; anyone else sees
    // checking until it ends.
    if (!(previous == AgeAccess::allowed && years >= kMinimumAge)) access = AgeAccess::checking;
    if (!_store->write(encodeDate(day))) {
        // A failed write still blocks a too-young date; otherwise the previous state returns, e.g.
        // required with a 30-year-old date goes back to required.
        access = years < kMinimumAge ? AgeAccess::blocked : previous;
        _submitting = false;
        throw StateError("Eligibility could not be saved");
    }
    // Grouped so observers see the birth date, age and access change together, never a new date
    // with an old access.
    Qt::beginPropertyUpdateGroup();
    birthDate = day;
    age = years;
    access = years < kMinimumAge ? AgeAccess::blocked : AgeAccess::allowed;
    Qt::endPropertyUpdateGroup();
    _submitting = false;
}

QCoro::Task<> AgeGateService::retryStorage() {
    // Only an unavailable store is read again; any other state returns at once.
    if (access.value() != AgeAccess::unavailable) co_return;
    access = AgeAccess::checking;
    co_await _load();
    if (access.value() == AgeAccess::checking) access = AgeAccess::required;
}

} // namespace zorim::app
