/*
 * Tests the age gate: its age arithmetic and date encoding, how a stored birth date becomes an
 * access state at load, what submit accepts or rejects, failed writes, replacing an allowed date,
 * the recheck after a birthday, and recovery from an unreadable store. Each test builds gates over
 * one fake preferences store and a manual clock through makeGate, which awaits ready() so access
 * is settled before it is read. Each gate is closed with onClose() before the next one is made or
 * the test ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "await_task.h"
#include "core/errors.h"
#include "fake_preferences_store.h"
#include "service/eligibility/age_gate_service.h"

namespace zorim::app {
namespace {

using namespace std::chrono_literals;

// Runs the task to completion and returns the what() text of a thrown std::exception, so tests can
// compare the service's named errors as plain strings.
std::string errorOf(QCoro::Task<> task) {
    try {
        test::awaitTask(std::move(task));
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

class AgeGateServiceTest : public ::testing::Test {
protected:
    std::shared_ptr<AgeGateService> makeGate() {
        // Every gate shares the fixture's store, so a date one gate writes is what the next gate
        // loads; clearing prefs->values is what resets between cases.
        auto gate = std::make_shared<AgeGateService>(std::make_shared<DeviceAgeRecordStore>(prefs), clock);
        test::awaitTask(gate->ready());
        return gate;
    }
    // Test dates are taken from a throwaway service on the same clock, so "now" is the service's
    // own today and not the host's date.
    QDate today() { return AgeGateService(std::make_shared<DeviceAgeRecordStore>(prefs), clock).today(); }
    // The key the service is expected to read and write the birth date under.
    std::optional<std::string> stored() const { return prefs->getString("private_birth_date_v1"); }

    // Time moves only through advance(), which is how the recheck test crosses midnight.
    ManualClock clock;
    std::shared_ptr<test::FakePreferencesStore> prefs = std::make_shared<test::FakePreferencesStore>();
};

TEST_F(AgeGateServiceTest, AgeCountsWholeYearsAndLeapDayBirthdaysFromTheFirstOfMarch) {
    // Leap-day births in a non-leap year turn a year older on March 1: born 2004-02-29, on
    // 2021-02-28 the age is still 16 and on 2021-03-01 it is 17; in leap 2020 the birthday is Feb
    // 29 itself (15 on the 28th, 16 on the 29th).
    const struct {
        QDate birth, day;
        int age;
    } cases[] = {
        {QDate(2000, 6, 15), QDate(2016, 6, 14), 15}, {QDate(2000, 6, 15), QDate(2016, 6, 15), 16},
        {QDate(2000, 6, 15), QDate(2016, 7, 1), 16},  {QDate(2004, 2, 29), QDate(2021, 2, 28), 16},
        {QDate(2004, 2, 29), QDate(2020, 2, 28), 15}, {QDate(2004, 2, 29), QDate(2020, 2, 29), 16},
        {QDate(2004, 2, 29), QDate(2021, 3, 1), 17},
    };
    for (const auto &c : cases)
        EXPECT_EQ(AgeGateService::ageOn(c.birth, c.day), c.age) << c.birth.toString().toStdString();
    // Month and day are zero-padded to two digits and, as the next check shows, the year to four.
    EXPECT_EQ(AgeGateService::encodeDate(QDate(2005, 1, 5)), "2005-01-05");
    EXPECT_EQ(AgeGateService::encodeDate(QDate(33, 12, 31)), "0033-12-31");
}

TEST_F(AgeGateServiceTest, AStoredValueIsReadStrictly) {
    // Only an absent value asks for a date (required); anything present but unparsable, not
    // zero-padded, a non-existent day, in the future, under 16 or over 120 blocks. Now minus 16
    // years plus one day is one day short of the 16th birthday, so age 15.
    const QDate now = today();
    const struct {
        std::optional<std::string> text;
        AgeAccess access;
    } cases[] = {
        {std::nullopt, AgeAccess::required},
        {AgeGateService::encodeDate(now.addYears(-30)), AgeAccess::allowed},
        {AgeGateService::encodeDate(now.addYears(-16).addDays(1)), AgeAccess::blocked}, // 15
        {AgeGateService::encodeDate(now.addYears(-120)), AgeAccess::allowed},
        {AgeGateService::encodeDate(now.addYears(-121)), AgeAccess::blocked},
        {AgeGateService::encodeDate(now.addDays(1)), AgeAccess::blocked},
        {"2005-1-5", AgeAccess::blocked},   // no leading zeros
        {"2001-02-30", AgeAccess::blocked}, // no such day
        {"yesterday", AgeAccess::blocked},
    };
    for (const auto &c : cases) {
        // Cleared per case so an earlier case's stored date is not loaded by this gate.
        prefs->values.clear();
        if (c.text) prefs->values["private_birth_date_v1"] = *c.text;
        auto gate = makeGate();
        EXPECT_EQ(gate->access.value(), c.access) << c.text.value_or("(none)");
        test::awaitTask(gate->onClose());
    }
}

TEST_F(AgeGateServiceTest, SubmitBoundariesAndItsNamedErrors) {
    const QDate now = today();
    {
        auto gate = makeGate();
        // Exactly 16 today is allowed and the encoded date is stored; a second submit without the
        // replace flag is refused.
        test::awaitTask(gate->submit(now.addYears(-16), false));
        EXPECT_EQ(gate->access.value(), AgeAccess::allowed);
        EXPECT_EQ(gate->age.value(), 16);
        EXPECT_EQ(stored(), AgeGateService::encodeDate(now.addYears(-16)));
        EXPECT_EQ(errorOf(gate->submit(now.addYears(-20), false)), "Eligibility already decided");
        test::awaitTask(gate->onClose());
    }
    prefs->values.clear();
    {
        auto gate = makeGate();
        // One day short of 16 gives age 15 and blocks; the replace flag set to true does not lift
        // a block.
        test::awaitTask(gate->submit(now.addYears(-16).addDays(1), false));
        EXPECT_EQ(gate->access.value(), AgeAccess::blocked);
        EXPECT_EQ(gate->age.value(), 15);
        // Blocked is final for this run, replace flag or not.
        EXPECT_EQ(errorOf(gate->submit(now.addYears(-30), true)), "Eligibility already decided");
        test::awaitTask(gate->onClose());
    }
    prefs->values.clear();
    {
        auto gate = makeGate();
        // Dates outside 0 to 120 years back are refused without changing access, which stays
        // required; 120 exactly is accepted.
        EXPECT_EQ(errorOf(gate->submit(now.addYears(-121), false)), "Invalid date");
        EXPECT_EQ(errorOf(gate->submit(now.addDays(1), false)), "Invalid date");
        EXPECT_EQ(gate->access.value(), AgeAccess::required);
        test::awaitTask(gate->submit(now.addYears(-120), false));
        EXPECT_EQ(gate->access.value(), AgeAccess::allowed);
        test::awaitTask(gate->onClose());
    }
}

// A write failure is reported as an error, but the outcome differs by age: 20 leaves access
// required with no birth date kept, while 10 still moves to blocked for this run.
TEST_F(AgeGateServiceTest, AFailedWriteLeavesAccessAndTheStoredDateAsTheyWere) {
    const QDate now = today();
    // Only writes to the birth-date key fail; reads still work.
    prefs->failWritesTo.insert("private_birth_date_v1");
    auto gate = makeGate();
    EXPECT_EQ(errorOf(gate->submit(now.addYears(-20), false)), "Eligibility could not be saved");
    EXPECT_EQ(gate->access.value(), AgeAccess::required);
    EXPECT_EQ(gate->birthDate.value(), std::nullopt);
    EXPECT_EQ(stored(), std::nullopt);
    // Under 16 it stays blocked for this run although nothing was stored.
    EXPECT_EQ(errorOf(gate->submit(now.addYears(-10), false)), "Eligibility could not be saved");
    EXPECT_EQ(gate->access.value(), AgeAccess::blocked);
    EXPECT_EQ(stored(), std::nullopt);
    test::awaitTask(gate->onClose());
}

TEST_F(AgeGateServiceTest, ChangingAnAllowedDateNeverPassesThroughChecking) {
    const QDate now = today();
    prefs->values["private_birth_date_v1"] = AgeGateService::encodeDate(now.addYears(-30));
    auto gate = makeGate();
    std::vector<AgeAccess> seen;
    // Records each value access takes during the replace, so a transient checking state would be
    // caught.
    auto notifier = gate->access.addNotifier([&]() { seen.push_back(gate->access.value()); });
    test::awaitTask(gate->submit(now.addYears(-25), true));
    EXPECT_EQ(gate->access.value(), AgeAccess::allowed);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), AgeAccess::checking), 0);
    EXPECT_EQ(gate->age.value(), 25);
    test::awaitTask(gate->onClose());
}

TEST_F(AgeGateServiceTest, AFifteenYearOldBecomesAllowedAtTheRecheckAfterTheBirthday) {
    const QDate now = today();
    // Stored date is one day before the 16th birthday, so the gate starts blocked at 15.
    prefs->values["private_birth_date_v1"] = AgeGateService::encodeDate(now.addYears(-16).addDays(1));
    auto gate = makeGate();
    EXPECT_EQ(gate->access.value(), AgeAccess::blocked);
    EXPECT_EQ(gate->age.value(), 15);
    // Advancing a day must fire the service's own timer and re-evaluate without another submit.
    clock.advance(std::chrono::hours(24));
    EXPECT_EQ(gate->access.value(), AgeAccess::allowed);
    EXPECT_EQ(gate->age.value(), 16);
    test::awaitTask(gate->onClose());
    // Closing the gate leaves no timer waiting on the clock.
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

// A failing read gives unavailable, and submit is refused in that state as if already decided;
// retryStorage keeps it unavailable while reads fail and loads the stored date once they work.
TEST_F(AgeGateServiceTest, AnUnreadableStoreIsUnavailableUntilARetryReadsIt) {
    prefs->values["private_birth_date_v1"] = AgeGateService::encodeDate(today().addYears(-40));
    prefs->failReads = true;
    auto gate = makeGate();
    EXPECT_EQ(gate->access.value(), AgeAccess::unavailable);
    EXPECT_EQ(errorOf(gate->submit(today().addYears(-40), false)), "Eligibility already decided");
    test::awaitTask(gate->retryStorage());
    EXPECT_EQ(gate->access.value(), AgeAccess::unavailable);
    prefs->failReads = false;
    test::awaitTask(gate->retryStorage());
    EXPECT_EQ(gate->access.value(), AgeAccess::allowed);
    EXPECT_EQ(gate->age.value(), 40);
    test::awaitTask(gate->onClose());
}

} // namespace
} // namespace zorim::app
