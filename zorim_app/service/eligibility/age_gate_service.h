#pragma once

#include <QDate>
#include <QProperty>
#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "app/app_lifecycle.h"
#include "core/clock.h"
#include "utils/once.h"

namespace zorim::app {

class PreferencesStore;

/// Where the user stands with the age requirement (16 to 120 years).
enum class AgeAccess {
    required,   ///< no birth date stored yet
    checking,   ///< a stored date is being read or a new one saved
    allowed,    ///< 16 to 120 years old
    blocked,    ///< too young, too old, a future date or an unreadable stored value
    unavailable ///< the store could not be read
};

const char *ageAccessName(AgeAccess access);

/// The birth date as "YYYY-MM-DD" under "private_birth_date_v1" in the preferences store.
class DeviceAgeRecordStore {
public:
    static constexpr std::string_view kKey = "private_birth_date_v1";

    explicit DeviceAgeRecordStore(std::shared_ptr<PreferencesStore> preferences);
    /// The stored text or nothing; throws when the store cannot be read.
    std::optional<std::string> read() const;
    /// Whether the text was saved.
    bool write(const std::string &text);

private:
    std::shared_ptr<PreferencesStore> _preferences;
};

/// Keeps the user's birth date on the device, derives the age and the access state from it, and
/// re-checks both every minute on its clock, so access opens on the sixteenth birthday without a
/// restart.
class AgeGateService : public AppLifecycle {
    Q_OBJECT

public:
    static constexpr int kMinimumAge = 16;
    static constexpr int kMaximumAge = 120;
    static constexpr Micros kRecheckInterval = std::chrono::seconds(60);

    AgeGateService(std::shared_ptr<DeviceAgeRecordStore> store, Clock &clock);
    ~AgeGateService() override;

    QCoro::Task<> onInit() override;
    QCoro::Task<> onClose() override;

    /// Loads the stored date once; every caller gets the same operation.
    QCoro::Task<> ready();
    /// Stores a birth date; `replace` when the user changes a date from the settings. Fails with
    /// "Eligibility already decided", "Invalid date" or "Eligibility could not be saved".
    QCoro::Task<> submit(QDate date, bool replace);
    /// Reads the store again after it was unavailable.
    QCoro::Task<> retryStorage();
    /// Recomputes age and access from the known birth date.
    void refresh();

    bool allowed() const { return access.value() == AgeAccess::allowed; }
    /// The current local date.
    QDate today() const;
    /// Whole years from `birth` to `day`; a 29 February birthday counts from 1 March.
    static int ageOn(QDate birth, QDate day);
    static std::string encodeDate(QDate date);

    QProperty<AgeAccess> access{AgeAccess::required};
    QProperty<std::optional<QDate>> birthDate;
    QProperty<std::optional<int>> age;

private:
    QCoro::Task<> _load();
    void startRecheck();

    std::shared_ptr<DeviceAgeRecordStore> _store;
    Clock &_clock;
    Once _ready;
    ClockTimer _recheck;
    bool _submitting = false;
};

} // namespace zorim::app
