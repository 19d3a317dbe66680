/*
 * Drives LoginController against a fake preferences store registered in AppServices, with a
 * logging service whose callback keeps only error entries so tests can count them. Each test fills
 * the store first, then calls start(). With the gate, start() registers an age gate and a
 * community policy service on the same store and manual clock, awaits their ready() tasks, and
 * only then registers the controller. The tests cover profile defaults, nickname completeness, how
 * age and the communication flag follow the gate and the terms, and how refused reads and writes
 * surface as StateError and logged errors.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <memory>

#include "app/app_services.h"
#include "await_task.h"
#include "controller/login_controller.h"
#include "fake_preferences_store.h"
#include "service/device/device_identity_service.h"
#include "service/eligibility/age_gate_service.h"
#include "service/eligibility/community_policy_service.h"
#include "service/shell/logging_service.h"

namespace zorim::app {
namespace {

class LoginControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        services.registerService<PreferencesStore>(prefs);
        services.registerService(
            std::make_shared<LoggingService>(true, [this](LogLevel level, const std::string &entry) {
                if (level == LogLevel::error) errors.push_back(entry);
            }));
    }
    // The logging callback captures this, so every service is reset and awaited before the
    // fixture's members are destroyed.
    void TearDown() override { test::awaitTask(services.reset()); }

    // With withGate false, no AgeGateService or CommunityPolicyService is registered, which the
    // defaults test relies on for canCommunicate() to be false.
    std::shared_ptr<LoginController> start(bool withGate = true) {
        if (withGate) {
            gate = std::make_shared<AgeGateService>(std::make_shared<DeviceAgeRecordStore>(prefs), clock);
            services.registerService(gate);
            test::awaitTask(gate->ready());
            community = std::make_shared<CommunityPolicyService>(prefs, nullptr);
            services.registerService(community);
            test::awaitTask(community->ready());
        }
        auto login = services.registerService(std::make_shared<LoginController>(services));
        test::awaitTask(login->ready());
        return login;
    }
    // Today's date is taken from the manual clock through epoch milliseconds as a local QDate, so
    // birthdates in the tests move only when the test advances the clock.
    QDate today() const { return QDateTime::fromMSecsSinceEpoch(epochMillis(clock.now())).date(); }

    ManualClock clock;
    std::shared_ptr<test::FakePreferencesStore> prefs = std::make_shared<test::FakePreferencesStore>();
    AppServices services;
    std::vector<std::string> errors;
    std::shared_ptr<AgeGateService> gate;
    std::shared_ptr<CommunityPolicyService> community;
};

TEST_F(LoginControllerTest, WithNothingStoredTheProfileHasItsDefaultsAndIsIncomplete) {
    auto login = start(false);
    EXPECT_EQ(login->username.value(), "");
    EXPECT_EQ(login->age.value(), "");
    EXPECT_EQ(login->gender.value(), "");
    EXPECT_TRUE(login->discoverable.value());
    EXPECT_FALSE(login->shareAge.value());
    EXPECT_FALSE(login->shareGender.value());
    EXPECT_FALSE(login->loading.value());
    EXPECT_FALSE(login->isUserInfoComplete());
    EXPECT_FALSE(login->canCommunicate()); // no age gate, no community policy
}

TEST_F(LoginControllerTest, ANicknameIsCompleteAfterTrimmingAtThreeCharacters) {
    auto login = start(false);
    // Completeness is judged on the trimmed name: "  ab  " trims to two characters and fails,
    // while " a c " trims to "a c", three characters counting the inner space, and passes.
    const struct {
        const char *name;
        bool complete;
    } cases[] = {{"  ab  ", false}, {"abc", true}, {" a c ", true}, {"\tab\n", false}, {"", false}};
    for (const auto &c : cases) {
        login->username = QString::fromUtf8(c.name);
        EXPECT_EQ(login->isUserInfoComplete(), c.complete) << c.name;
    }
}

TEST_F(LoginControllerTest, CommunicationNeedsAllowedAgeAndAcceptedTerms) {
    auto login = start();
    EXPECT_FALSE(login->communicationAllowed.value());
    // A birthdate one day after the date sixteen years ago leaves the user at 15, so agreeing to
    // the terms alone does not allow communication.
    test::awaitTask(gate->submit(today().addYears(-16).addDays(1), false)); // 15 today
    test::awaitTask(community->agree());
    EXPECT_FALSE(login->communicationAllowed.value());
    EXPECT_EQ(login->age.value(), "15");
    // A day on the manual clock reaches the sixteenth birthday; the flag and the age update with
    // no call on the controller.
    clock.advance(std::chrono::hours(24)); // the re-check after the birthday
    EXPECT_TRUE(login->communicationAllowed.value());
    EXPECT_EQ(login->age.value(), "16"); // followed without a save
    // The derived age is not written to the store until saveUserInfo runs.
    EXPECT_EQ(prefs->getString("age"), std::nullopt);
    community->termsAccepted = false;
    EXPECT_FALSE(login->canCommunicate());
}

TEST_F(LoginControllerTest, SavingWritesTheDerivedAgeAndARefusedWriteFails) {
    // The birthdate is stored in the gate's encoded form under its key, so the gate derives 30 and
    // the stored "99" is not used.
    prefs->values["private_birth_date_v1"] = AgeGateService::encodeDate(today().addYears(-30));
    prefs->values["age"] = std::string("99"); // typed once, never trusted
    auto login = start();
    EXPECT_EQ(login->age.value(), "30");
    login->username = QStringLiteral("Ada");
    login->gender = QStringLiteral("F");
    login->shareAge = true;
    test::awaitTask(login->saveUserInfo());
    EXPECT_EQ(prefs->getString("username"), "Ada");
    EXPECT_EQ(prefs->getString("age"), "30");
    EXPECT_EQ(prefs->getBool("share_age"), true);

    // One refused key makes the whole save throw StateError, and the failure is logged exactly
    // once.
    prefs->failWritesTo.insert("gender");
    login->username = QStringLiteral("Bea");
    try {
        test::awaitTask(login->saveUserInfo());
        FAIL() << "a refused write looked saved";
    } catch (const StateError &e) {
        EXPECT_STREQ(e.what(), "Profile could not be saved");
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Error saving user info: Profile could not be saved"), std::string::npos);
}

TEST_F(LoginControllerTest, AFailedLoadKeepsWhatWasReadAndStopsLoading) {
    prefs->values["username"] = std::string("Ada");
    // With reads failing, the stored username is not picked up, yet loading ends false and one
    // error is logged.
    prefs->failReads = true;
    auto login = start(false);
    EXPECT_FALSE(login->loading.value());
    EXPECT_EQ(login->username.value(), "");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Error loading user info: Preferences unavailable"), std::string::npos);
}

TEST_F(LoginControllerTest, CopiesTheDeviceIdAtStart) {
    prefs->values["device_id"] = std::string("abc123def456");
    // The identity service is initialised from the stored device_id and registered before the
    // controller starts, because the controller copies the id at start.
    auto identity = std::make_shared<DeviceIdentityService>(services);
    test::awaitTask(identity->initDeviceId());
    services.registerService(identity);
    auto login = start(false);
    EXPECT_EQ(login->deviceId.value(), "abc123def456");
    EXPECT_EQ(login->ownDeviceId(), "abc123def456");
}

} // namespace
} // namespace zorim::app
