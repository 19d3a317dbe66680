/*
 * Tests startup composition end to end: the routing rules in routeFor, localized error feedback,
 * and composing the real services in a temporary folder with a fake UI, preferences and secure
 * store. The fixture's options point the data folder at that folder and collect every fatal log
 * entry. Tests set onStep to watch the named composition steps or to register extra services at
 * them. This shows the step order, and how a failed composition closes in reverse what it had
 * already registered. The tests also cover a failed first start and a second start on the same
 * data folder.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "app/app_services.h"
#include "app/startup/application_runtime.h"
#include "app/startup/root.h"
#include "app/startup/service_composition.h"
#include "app/startup/ui_error_feedback.h"
#include "await_task.h"
#include "controller/loading_controller.h"
#include "controller/login_controller.h"
#include "fake_app_ui.h"
#include "fake_preferences_store.h"
#include "l10n/interface_locale.h"
#include "l10n/locale_resolution.h"
#include "fake_secure_store.h"
#include "service/eligibility/age_gate_service.h"
#include "service/eligibility/community_policy_service.h"
#include "service/shell/error_handler_service.h"
#include "service/shell/logging_service.h"
#include "service/storage/database_service.h"
#include "service/transport/transport_service.h"

namespace zorim::app {
namespace {

// Rows are checked in precedence order. Loading or profile loading wins over everything else. Any
// access other than allowed goes to the age gate, whatever the terms or the profile. Next,
// unaccepted terms go to community terms and an incomplete profile goes to welcome. Only a row
// that passes every check reaches devices.
TEST(RootTest, RoutesInTheFixedOrder) {
    using A = AgeAccess;
    const struct {
        bool loading, profileLoading;
        AgeAccess access;
        bool terms, complete;
        Root root;
    } cases[] = {
        {true, false, A::allowed, true, true, Root::loading},
        {false, true, A::allowed, true, true, Root::loading},
        {false, false, A::required, true, true, Root::ageGate},
        {false, false, A::checking, true, true, Root::ageGate},
        {false, false, A::blocked, true, true, Root::ageGate},
        {false, false, A::unavailable, true, true, Root::ageGate},
        {false, false, A::allowed, false, true, Root::communityTerms},
        {false, false, A::allowed, true, false, Root::welcome},
        {false, false, A::allowed, true, true, Root::devices},
    };
    for (const auto &c : cases) {
        // The root name is printed with a failure, so the failing row can be identified.
        EXPECT_EQ(routeFor(c.loading, c.profileLoading, c.access, c.terms, c.complete), c.root)
            << rootName(c.root).toStdString();
    }
}

TEST(UiErrorFeedbackTest, ErrorsShowInTheInterfacesLanguageOnlyWhileMounted) {
    auto ui = std::make_shared<test::FakeAppUi>();
    UiErrorFeedback feedback(ui);
    // The interface is not mounted yet, so the message is dropped rather than queued.
    feedback.showError("error", "error_database");
    EXPECT_TRUE(ui->messages.empty());
    ui->isMounted = true;
    ui->localeName = QStringLiteral("zh_TW");
    // The window's locale zh_TW selects the Chinese (Taiwan) localizations. An unknown key falls
    // back to the generic error text.
    feedback.showError("error", "error_database");
    feedback.showError("error", "no such key");
    const auto taiwan = lookupAppLocalizations({QStringLiteral("zh"), {}, QStringLiteral("TW")});
    ASSERT_EQ(ui->messages.size(), 2u);
    EXPECT_EQ(ui->messages[0].title, taiwan->error());
    EXPECT_EQ(ui->messages[0].text, taiwan->error_database());
    EXPECT_EQ(ui->messages[1].text, taiwan->error_generic());
}

/// Records when it is closed and which of the watched services were still open then; the number
/// only makes two probes two types for the container.
template <int N> class CloseProbe : public AppLifecycle {
public:
    // watched holds the services whose open or closed state is logged when this probe closes.
    CloseProbe(std::string name, std::vector<std::string> &log, std::vector<std::shared_ptr<AppLifecycle>> watched)
        : _name(std::move(name)), _log(log), _watched(std::move(watched)) {}
    QCoro::Task<> onClose() override {
        std::string line = _name + " closed; open:";
        for (const auto &w : _watched)
            line += w->isClosed() ? " no" : " yes";
        _log.push_back(line);
        co_await AppLifecycle::onClose();
    }

private:
    std::string _name;
    std::vector<std::string> &_log;
    std::vector<std::shared_ptr<AppLifecycle>> _watched;
};

class ServiceCompositionTest : public ::testing::Test {
protected:
    CompositionOptions options() {
        CompositionOptions o;
        // Each test gets a fresh temporary folder, so the database file starts absent unless the
        // test writes one.
        o.dataFolder = dir.path();
        o.ui = ui;
        o.clock = &clock;
        o.openPreferences = [this]() { return prefs; };
        o.openSecureStore = [this]() { return secureStore; };
        o.makeLogging = [this]() {
            // Only fatal entries are kept, because the tests assert on nothing else.
            return std::make_shared<LoggingService>(true, [this](LogLevel level, const std::string &entry) {
                if (level == LogLevel::fatal) fatal.push_back(entry);
            });
        };
        return o;
    }
    // Today comes from the manual clock, so birth dates counted back from it give exact ages.
    QDate today() const { return QDateTime::fromMSecsSinceEpoch(epochMillis(clock.now())).date(); }

    QTemporaryDir dir;
    ManualClock clock;
    std::shared_ptr<test::FakeAppUi> ui = std::make_shared<test::FakeAppUi>();
    std::shared_ptr<test::FakePreferencesStore> prefs = std::make_shared<test::FakePreferencesStore>();
    std::shared_ptr<test::FakeSecureStore> secureStore = std::make_shared<test::FakeSecureStore>();
    std::vector<std::string> fatal;
};

TEST_F(ServiceCompositionTest, AFirstStartRoutesThroughAgeGateAndTermsToWelcomeAndThenDevices) {
    std::vector<std::string> steps;
    auto o = options();
    o.onStep = [&steps](AppServices &, std::string_view step) { steps.emplace_back(step); };
    // A locale passed in is registered as it is, instead of composition creating its own.
    o.interfaceLocale = std::make_shared<InterfaceLocale>(QStringList{QStringLiteral("ar-EG")});
    auto services = test::awaitTask(composeServices(o));
    EXPECT_EQ(services->read<InterfaceLocale>(), o.interfaceLocale); // the window's, not one of its own
    // onStep runs once per step; this list is the full composition order for a first start.
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "LoadingController", "LoggingService", "ErrorHandlerService", "DeviceIdentityService",
                         "WebCryptoEncryptionService", "DatabaseService", "AttachmentStore", "CommunityPolicyService",
                         "AgeGateService", "LoginController", "TrustedPeersService", "BlacklistService",
                         "TransportService", "ConnectionService", "MessageRepository", "Controllers"}));
    EXPECT_FALSE(services->read<LoadingController>()->loading.value());
    // A first start creates the database file in the data folder.
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("zorimtalk.db"))));

    RootState root;
    root.attach(*services);
    EXPECT_EQ(root.current(), Root::ageGate);
    // A birth date 16 years back passes the age gate, and the root moves on to the terms without
    // being attached again.
    test::awaitTask(services->read<AgeGateService>()->submit(today().addYears(-16), false));
    EXPECT_EQ(root.current(), Root::communityTerms);
    test::awaitTask(services->read<CommunityPolicyService>()->agree());
    EXPECT_EQ(root.current(), Root::welcome);
    auto login = services->read<LoginController>();
    EXPECT_TRUE(login->canCommunicate());
    login->username = QStringLiteral(" ab ");
    EXPECT_EQ(root.current(), Root::welcome); // two letters are not a profile
    // A three-letter name completes the profile, and the root follows the username change at once.
    login->username = QStringLiteral("Ada");
    EXPECT_EQ(root.current(), Root::devices);
    test::awaitTask(services->reset());
    EXPECT_TRUE(fatal.empty());
}

TEST_F(ServiceCompositionTest, ACorruptDatabaseEndsOnTheStartupErrorAndClosesEverythingInReverse) {
    // 4096 bytes of 'x' are not a valid database, so the database step fails during composition.
    QFile corrupt(dir.filePath(QStringLiteral("zorimtalk.db")));
    ASSERT_TRUE(corrupt.open(QIODevice::WriteOnly));
    corrupt.write(QByteArray(4096, 'x'));
    corrupt.close();

    std::vector<std::string> closes;
    std::vector<std::shared_ptr<AppLifecycle>> registered;
    auto o = options();
    o.onStep = [&](AppServices &services, std::string_view step) {
        // "first" is registered right after the loading controller and "last" right after the
        // error handler. Their place in the reverse close order then shows which of those two
        // services were still open at each close.
        if (step == "LoadingController") {
            // Registered right after the loading controller: closed after everything later.
            services.registerService(std::make_shared<CloseProbe<1>>(
                "first", closes, std::vector<std::shared_ptr<AppLifecycle>>{services.read<LoadingController>()}));
        }
        if (step == "ErrorHandlerService") {
            registered.push_back(services.read<ErrorHandlerService>());
            services.registerService(std::make_shared<CloseProbe<2>>(
                "last", closes,
                std::vector<std::shared_ptr<AppLifecycle>>{services.read<LoadingController>(),
                                                           services.read<ErrorHandlerService>()}));
        }
    };
    RootState root;
    ApplicationRuntime::Callbacks callbacks;
    // Captures the options by value, so the compose callback holds its own copy.
    callbacks.compose = [o]() { return composeServices(o); };
    callbacks.mount = [&root](ApplicationRuntime::Container c) { root.attach(*c); };
    callbacks.onError = [&root](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception &error) {
            root.showStartupError(QString::fromUtf8(error.what()));
        }
    };
    ApplicationRuntime runtime(callbacks);
    // initialize passes the error to onError, which shows the startup error, and then throws it
    // on.
    EXPECT_THROW(test::awaitTask(runtime.initialize()), std::exception);

    EXPECT_EQ(root.current(), Root::startupError);
    EXPECT_TRUE(root.error().startsWith(QStringLiteral("Failed to initialize database: ")))
        << root.error().toStdString();
    EXPECT_FALSE(runtime.container());
    // "last" closes while the loading controller and the error handler are still open, "first"
    // after the error handler closed and before the loading controller did.
    EXPECT_EQ(closes, (std::vector<std::string>{"last closed; open: yes yes", "first closed; open: yes"}));
    // The error handler itself was closed during the cleanup after the failure.
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_TRUE(registered[0]->isClosed());
    // Exactly one fatal line is logged, and it wraps the database message in "Failed to initialize
    // services: ".
    ASSERT_EQ(fatal.size(), 1u);
    EXPECT_NE(fatal[0].find("Failed to initialize services: Failed to initialize database: "), std::string::npos);
    // The file is left as it was.
    EXPECT_EQ(QFileInfo(dir.filePath(QStringLiteral("zorimtalk.db"))).size(), 4096);
}

TEST_F(ServiceCompositionTest, AnUnreadableDeviceIdAndAnUnopenablePreferencesStoreFailStartUp) {
    // A device id is stored but reads fail. Composition stops with the read error, and the empty
    // writeLog shows that no new id was written over the stored one.
    prefs->values["device_id"] = std::string("abc123def456");
    prefs->failReads = true;
    try {
        test::awaitTask(composeServices(options()));
        FAIL();
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "Device ID could not be read");
    }
    EXPECT_EQ(fatal.size(), 1u);
    EXPECT_EQ(prefs->writeLog, std::vector<std::string>{});

    fatal.clear();
    auto o = options();
    // Opening preferences fails before the logging service exists, so the failure is thrown but
    // not logged.
    o.openPreferences = []() -> std::shared_ptr<PreferencesStore> {
        throw StateError("Preferences could not be opened");
    };
    EXPECT_THROW(test::awaitTask(composeServices(o)), StateError);
    EXPECT_TRUE(fatal.empty()); // before the logger exists: no log line
}

TEST_F(ServiceCompositionTest, ANewStartOnTheSameProfileLandsWhereTheLastOneLeftOff) {
    std::string longTermId;
    {
        // Both compositions below use the same temporary folder, which stands for the same
        // profile.
        auto services = test::awaitTask(composeServices(options()));
        test::awaitTask(services->read<AgeGateService>()->submit(today().addYears(-30), false));
        test::awaitTask(services->read<CommunityPolicyService>()->agree());
        // Kept so that the second start can be checked to load the same long-term identity.
        longTermId = services->read<TransportService>()->identity()->id();
        test::awaitTask(services->reset());
    }
    auto services = test::awaitTask(composeServices(options()));
    RootState root;
    root.attach(*services);
    // Age and terms were stored by the first start, but no username was set, so the second start
    // lands on welcome.
    EXPECT_EQ(root.current(), Root::welcome);
    // The transport found its identity again and reaches the message service's interface as itself.
    auto transport = services->read<TransportService>();
    EXPECT_EQ(transport->identity()->id(), longTermId);
    EXPECT_TRUE(transport->identityPersisted.value());
    // The MessageTransport registered is the TransportService object itself, not a separate
    // adapter.
    EXPECT_EQ(services->read<MessageTransport>().get(), static_cast<MessageTransport *>(transport.get()));
    test::awaitTask(services->reset());
}

} // namespace
} // namespace zorim::app
