/*
 * Tests for ErrorHandlerService, registered in an AppServices container next to a LoggingService
 * whose sink records entries and a fake ErrorFeedback. They cover the mapping from severity to log
 * level, the database-error wrapper and its context order, and a history capped at 100 with
 * per-category statistics. They also cover newest-first recent errors, feedback deferred to the
 * event loop for serious errors of five categories while mounted, and a closed handler ignoring
 * reports. The last test checks that global toolkit and platform hooks are installed on init, and
 * that on close a hook is restored only if it is still the service's own.
 */
#include "service/shell/error_handler_service.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <string>
#include <vector>

#include "app/app_services.h"
#include "app/reactive.h"
#include "service/shell/logging_service.h"
#include "await_task.h"

using namespace zorim;
using namespace zorim::app;

namespace {

// Records each showError call as a (title, text) pair; mounted() returns whatever the test puts in
// isMounted.
struct FakeFeedback : ErrorFeedback {
    bool isMounted = false;
    std::vector<std::pair<std::string, std::string>> shown;
    bool mounted() const override { return isMounted; }
    void showError(std::string_view title, std::string_view text) override { shown.emplace_back(title, text); }
};

struct LogLine {
    LogLevel level;
    std::string entry;
};

class ErrorHandlerServiceTest : public testing::Test {
protected:
    // The logger and the feedback are registered before the handler, which is constructed with the
    // container.
    void SetUp() override {
        services.registerService(
            std::make_shared<LoggingService>(true, [this](LogLevel level, const std::string &entry) {
                logged.push_back({level, entry});
            }));
        // Registered under the ErrorFeedback interface; fake() casts back to the concrete type.
        feedback = services.registerService<ErrorFeedback>(std::make_shared<FakeFeedback>());
        handler = services.registerService(std::make_shared<ErrorHandlerService>(services));
    }
    void TearDown() override {
        // Reset runs only if the handler is still registered, because
        // GlobalHooksReportAndAreRestored already resets the container itself.
        if (services.contains<ErrorHandlerService>()) test::awaitTask(services.reset());
    }
    // One pass of the event loop, which is where the handler's deferred feedback runs.
    static void drainEvents() { QCoreApplication::processEvents(); }

    AppServices services;
    std::vector<LogLine> logged;
    std::shared_ptr<ErrorFeedback> feedback;
    std::shared_ptr<ErrorHandlerService> handler;
    // The static_cast is valid because SetUp always registers a FakeFeedback here.
    FakeFeedback &fake() { return static_cast<FakeFeedback &>(*feedback); }
};

TEST_F(ErrorHandlerServiceTest, LogsAtTheLevelOfTheSeverity) {
    const std::pair<ErrorSeverity, LogLevel> cases[] = {
        {ErrorSeverity::low, LogLevel::debug},
        {ErrorSeverity::medium, LogLevel::warning},
        {ErrorSeverity::high, LogLevel::error},
        {ErrorSeverity::critical, LogLevel::fatal},
    };
    for (const auto &[severity, level] : cases) {
        // Each case starts from an empty log, so exactly one entry must appear.
        logged.clear();
        handler->handleError(AppError{"boom", severity, ErrorCategory::messaging, std::nullopt, Map{}});
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, level);
        EXPECT_NE(logged[0].entry.find("│ boom"), std::string::npos) << logged[0].entry;
        // With an empty context map, no Context section is printed at all.
        EXPECT_EQ(logged[0].entry.find("Context"), std::string::npos) << "an empty context is not printed";
    }
}

TEST_F(ErrorHandlerServiceTest, DatabaseErrorCarriesOperationFirst) {
    AppError received;
    QObject::connect(handler.get(), &ErrorHandlerService::errorReported, [&](const AppError &e) { received = e; });
    handler->handleDatabaseError("Failed to save message: disk I/O error", "insertMessage",
                                 Map{{"messageId", "m-1"}, {"count", 3}});
    EXPECT_EQ(received.message, "Database Error: Failed to save message: disk I/O error");
    EXPECT_EQ(received.severity, ErrorSeverity::high);
    EXPECT_EQ(received.category, ErrorCategory::database);
    ASSERT_TRUE(received.context);
    // The operation comes first, followed by the given context keys in the order they were passed.
    EXPECT_EQ(contextText(*received.context), "{operation: insertMessage, messageId: m-1, count: 3}");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].entry.find(
                  "Database Error: Failed to save message: disk I/O error | Context: {operation: insertMessage, "
                  "messageId: m-1, count: 3}"),
              std::string::npos);
    EXPECT_NE(received.toString().find("AppError{message: Database Error: Failed to save message: disk I/O error, "
                                       "severity: ErrorSeverity.high, category: ErrorCategory.database, timestamp: "),
              std::string::npos);
}

TEST_F(ErrorHandlerServiceTest, KeepsTheLast100) {
    int notified = 0;
    auto unsubscribe = observe(handler->errors, [&](const QList<AppError> &) { ++notified; });
    // Errors e0 to e100 are sent, with only e0 in bluetooth. The 101st pushes e0 out, so e1
    // becomes the oldest kept error.
    for (int i = 0; i < 101; ++i) {
        handler->handleError(AppError{"e" + std::to_string(i), ErrorSeverity::low,
                                      i == 0 ? ErrorCategory::bluetooth : ErrorCategory::network});
    }
    // The observer fires once per report, including the report that caused the oldest error to be
    // dropped.
    EXPECT_EQ(notified, 101);
    ASSERT_EQ(handler->errors.value().size(), 100);
    EXPECT_EQ(handler->errors.value().front().message, "e1");
    const auto stats = handler->getErrorStatistics();
    // All nine categories appear, zeros included; the first entry is network, which holds all 100
    // remaining errors.
    ASSERT_EQ(stats.size(), 9u);
    EXPECT_EQ(stats.at(ErrorCategory::network), 100);
    EXPECT_EQ(stats.at(ErrorCategory::bluetooth), 0) << "the dropped oldest error no longer counts";
    EXPECT_EQ(stats.begin()->first, ErrorCategory::network);
}

TEST_F(ErrorHandlerServiceTest, RecentErrorsNewestFirst) {
    EXPECT_TRUE(handler->getRecentErrors().empty());
    // A fixed timestamp, so the ordering below does not depend on the wall clock.
    const TimePoint t0 = fromEpochMillis(1'700'000'000'000);
    handler->handleError(AppError{"old", ErrorSeverity::low, ErrorCategory::ui, std::nullopt, std::nullopt, t0});
    handler->handleError(AppError{"new", ErrorSeverity::low, ErrorCategory::ui, std::nullopt, std::nullopt,
                                  t0 + std::chrono::seconds(1)});
    auto recent = handler->getRecentErrors();
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0].message, "new");
    EXPECT_EQ(recent[1].message, "old");
    for (int i = 0; i < 3; ++i) {
        // Timestamps t0+10 to t0+12 are newer than both earlier errors.
        handler->handleError(AppError{"later" + std::to_string(i), ErrorSeverity::low, ErrorCategory::ui, std::nullopt,
                                      std::nullopt, t0 + std::chrono::seconds(10 + i)});
    }
    recent = handler->getRecentErrors();
    // With five errors kept, only the three later ones come back, newest first.
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0].message, "later2");
    EXPECT_EQ(recent[2].message, "later0");
}

TEST_F(ErrorHandlerServiceTest, FeedbackOnlyForSeriousErrorsOfFiveCategoriesWhileMounted) {
    struct Case {
        ErrorSeverity severity;
        ErrorCategory category;
        // When textKey is null, no feedback may be shown for that case.
        const char *textKey; // null: nothing shown
    };
    const Case cases[] = {
        {ErrorSeverity::high, ErrorCategory::database, "error_database"},
        {ErrorSeverity::critical, ErrorCategory::encryption, "error_encryption"},
        {ErrorSeverity::high, ErrorCategory::network, "error_connection"},
        {ErrorSeverity::high, ErrorCategory::bluetooth, "error_bluetooth"},
        {ErrorSeverity::critical, ErrorCategory::permission, "error_permission"},
        {ErrorSeverity::high, ErrorCategory::ui, nullptr},
        {ErrorSeverity::critical, ErrorCategory::system, nullptr},
        {ErrorSeverity::high, ErrorCategory::messaging, nullptr},
        {ErrorSeverity::medium, ErrorCategory::database, nullptr},
        {ErrorSeverity::low, ErrorCategory::network, nullptr},
    };
    fake().isMounted = true;
    for (const auto &c : cases) {
        fake().shown.clear();
        handler->handleError(AppError{"x", c.severity, c.category});
        // handleError only schedules the feedback; it appears after the next event-loop pass.
        EXPECT_TRUE(fake().shown.empty()) << "shown only after the current event";
        drainEvents();
        if (c.textKey) {
            ASSERT_EQ(fake().shown.size(), 1u) << c.textKey;
            // The title is always "error" and the text is the category's key.
            EXPECT_EQ(fake().shown[0], (std::pair<std::string, std::string>{"error", c.textKey}));
        } else {
            EXPECT_TRUE(fake().shown.empty());
        }
    }
}

TEST_F(ErrorHandlerServiceTest, NoFeedbackBeforeMountingOrAfterClosing) {
    // While not mounted, the error is stored and logged but shows no feedback.
    handler->handleError(AppError{"x", ErrorSeverity::high, ErrorCategory::database});
    drainEvents();
    EXPECT_TRUE(fake().shown.empty());
    EXPECT_EQ(handler->errors.value().size(), 1) << "still kept";

    fake().isMounted = true;
    handler->handleError(AppError{"y", ErrorSeverity::high, ErrorCategory::database});
    // The handler is closed while its feedback is still queued, so the queued call must do
    // nothing.
    test::awaitTask(handler->onClose()); // closed before the deferred feedback runs
    drainEvents();
    EXPECT_TRUE(fake().shown.empty());

    logged.clear();
    // After close, a report is neither stored nor logged.
    handler->handleError(AppError{"z", ErrorSeverity::high, ErrorCategory::database});
    EXPECT_EQ(handler->errors.value().size(), 2) << "a closed handler ignores reports";
    EXPECT_TRUE(logged.empty());
}

TEST_F(ErrorHandlerServiceTest, GlobalHooksReportAndAreRestored) {
    int previousCalls = 0;
    test::awaitTask(services.reset()); // start from a handler that is not installed
    auto previous = std::make_shared<const std::function<void(const ToolkitErrorDetails &)>>(
        [&](const ToolkitErrorDetails &) { ++previousCalls; });
    // Installs a known toolkit hook before the service exists and clears the platform hook, so
    // both values seen on close can be compared.
    setToolkitErrorHook(previous);
    setPlatformErrorHook(nullptr);

    AppServices fresh;
    auto service = fresh.registerService(std::make_shared<ErrorHandlerService>(fresh));
    QCoreApplication::processEvents(); // onInit was started by the registration
    // Init replaced the toolkit hook with the service's own.
    EXPECT_NE(toolkitErrorHook(), previous);

    reportToolkitError(ToolkitErrorDetails{"bad layout", "stack", "widgets", std::string("while building")});
    EXPECT_EQ(previousCalls, 0) << "the previous toolkit hook is not called";
    // The service's platform hook reports the error as handled by returning true.
    EXPECT_TRUE(reportUncaughtError("lost future", "trace"));
    const auto kept = service->errors.value();
    ASSERT_EQ(kept.size(), 2);
    EXPECT_EQ(kept[0].category, ErrorCategory::ui);
    EXPECT_EQ(kept[0].severity, ErrorSeverity::high);
    EXPECT_EQ(kept[0].stackTrace, std::optional<std::string>("stack"));
    // The context carries the library and the extra context string from the toolkit details.
    EXPECT_EQ(contextText(*kept[0].context), "{library: widgets, context: while building}");
    EXPECT_EQ(kept[1].category, ErrorCategory::system);
    EXPECT_EQ(kept[1].severity, ErrorSeverity::critical);
    EXPECT_EQ(kept[1].message, "lost future");

    // Someone installs a platform hook after the service: it must survive the close.
    auto later = std::make_shared<const std::function<bool(const std::string &, const std::string &)>>(
        [](const std::string &, const std::string &) { return true; });
    // This hook replaces the one the service installed, so on close the service no longer owns the
    // platform hook.
    setPlatformErrorHook(later);
    test::awaitTask(fresh.reset());
    EXPECT_EQ(toolkitErrorHook(), previous) << "its own toolkit hook was still installed: restored";
    EXPECT_EQ(platformErrorHook(), later) << "another party's hook is left in place";
    // The hooks are global, so they are cleared to keep them from leaking into other tests.
    setToolkitErrorHook(nullptr);
    setPlatformErrorHook(nullptr);
}

} // namespace
