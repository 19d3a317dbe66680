/*
 * Collects application errors from the toolkit and platform hooks and from direct calls, and
 * passes each through one pipeline: log it at a level chosen by severity, keep it in a bounded
 * list, emit `errorReported` and, for high or critical errors of some categories, show a feedback
 * text on the next event-loop turn. On init the service installs its own hooks and remembers the
 * earlier ones. On close and in the destructor it restores them only while its own hook is still
 * installed, so a hook set later by other code is left in place. The statistics and recent-error
 * queries read the kept list.
 */
#include "service/shell/error_handler_service.h"

#include <QPointer>
#include <QTimer>
#include <algorithm>

#include "app/app_services.h"
#include "service/shell/logging_service.h"

namespace zorim::app {

ErrorHandlerService::ErrorHandlerService(AppServices &services) : AppComponent(services) {}

ErrorHandlerService::~ErrorHandlerService() {
    // A service dropped without a reset still must not leave hooks that point at it.
    if (_ownToolkitHook && toolkitErrorHook() == _ownToolkitHook) setToolkitErrorHook(_previousToolkitHook);
    if (_ownPlatformHook && platformErrorHook() == _ownPlatformHook) setPlatformErrorHook(_previousPlatformHook);
}

QCoro::Task<> ErrorHandlerService::onInit() {
    _setupGlobalErrorHandling();
    co_return;
}

QCoro::Task<> ErrorHandlerService::onClose() {
    if (_ownToolkitHook && toolkitErrorHook() == _ownToolkitHook) setToolkitErrorHook(_previousToolkitHook);
    if (_ownPlatformHook && platformErrorHook() == _ownPlatformHook) setPlatformErrorHook(_previousPlatformHook);
    // Releases this service's references to all four hooks; a second close finds its own hooks
    // empty and restores nothing.
    _ownToolkitHook.reset();
    _ownPlatformHook.reset();
    _previousToolkitHook.reset();
    _previousPlatformHook.reset();
    co_await AppComponent::onClose();
}

void ErrorHandlerService::_setupGlobalErrorHandling() {
    _previousToolkitHook = toolkitErrorHook();
    _previousPlatformHook = platformErrorHook();
    // The `QPointer` becomes null when the service is destroyed, so a hook that outlives it
    // returns without touching it.
    QPointer<ErrorHandlerService> self(this);
    _ownToolkitHook = std::make_shared<const std::function<void(const ToolkitErrorDetails &)>>(
        [self](const ToolkitErrorDetails &details) {
            if (!self) return;
            Map context{{"library", details.library}};
            // A missing context is stored as an empty `Value`, so the key is always present.
            context.set("context", details.context ? Value(*details.context) : Value());
            // The previous hook is deliberately not called: this one reports it.
            self->handleError(
                AppError{details.exception, ErrorSeverity::high, ErrorCategory::ui, details.stack, std::move(context)});
        });
    _ownPlatformHook = std::make_shared<const std::function<bool(const std::string &, const std::string &)>>(
        [self](const std::string &error, const std::string &stack) {
            if (self) self->handleError(AppError{error, ErrorSeverity::critical, ErrorCategory::system, stack, {}});
            // Answers true in every case, also when the service is already gone.
            return true;
        });
    setToolkitErrorHook(_ownToolkitHook);
    setPlatformErrorHook(_ownPlatformHook);
}

void ErrorHandlerService::handleError(const AppError &error) noexcept {
    // Once the service is closed, reports are dropped.
    if (isClosed()) return;
    // The four steps run in this order; an exception in one skips the remaining steps for that
    // report only.
    try {
        _logError(error);
        _storeError(error);
        _notifyError(error);
        _showProductionFeedback(error);
    } catch (...) {
        // Reporting must never become a failure of its own.
    }
}

void ErrorHandlerService::handleDatabaseError(std::string_view message, std::string_view operation,
                                              const std::optional<Map> &context) noexcept {
    try {
        // The operation is entered first and the caller's context entries are set after it.
        Map full{{"operation", std::string(operation)}};
        if (context) {
            for (const auto &[key, value] : *context)
                full.set(key, value);
        }
        handleError(AppError{"Database Error: " + std::string(message), ErrorSeverity::high, ErrorCategory::database,
                             std::nullopt, std::move(full)});
    } catch (...) {
    }
}

void ErrorHandlerService::handleEncryptionError(std::string_view message, const std::optional<Map> &context) noexcept {
    try {
        handleError(AppError{"Encryption Error: " + std::string(message), ErrorSeverity::critical,
                             ErrorCategory::encryption, std::nullopt, context});
    } catch (...) {
    }
}

void ErrorHandlerService::handleException(const std::exception &exception, const std::optional<Map> &context) noexcept {
    try {
        // Any exception passed here is filed as network with medium severity, so it is logged at
        // warning and never gets feedback, because `feedbackTextKey` ignores medium errors.
        handleError(AppError{exception.what(), ErrorSeverity::medium, ErrorCategory::network, std::nullopt, context});
    } catch (...) {
    }
}

void ErrorHandlerService::_logError(const AppError &error) {
    std::string text = error.message;
    // For example "Database Error: x | Context: {operation: insertMessage}"; an empty context adds
    // nothing.
    if (error.context && !error.context->empty()) text += " | Context: " + contextText(*error.context);
    // Warning is kept for a severity outside the enumerators.
    LogLevel level = LogLevel::warning;
    switch (error.severity) {
    case ErrorSeverity::low:
        level = LogLevel::debug;
        break;
    case ErrorSeverity::medium:
        level = LogLevel::warning;
        break;
    case ErrorSeverity::high:
        level = LogLevel::error;
        break;
    case ErrorSeverity::critical:
        level = LogLevel::fatal;
        break;
    }
    log(level, text);
}

void ErrorHandlerService::_storeError(const AppError &error) {
    // The list is read, changed and stored back whole through `setValue`.
    auto kept = errors.value();
    kept.append(error);
    // Each call adds one entry, so dropping the single oldest one keeps the list at
    // `kMaxKeptErrors` once it has reached it.
    if (kept.size() > kMaxKeptErrors) kept.removeFirst();
    errors.setValue(std::move(kept));
}

void ErrorHandlerService::_notifyError(const AppError &error) {
    emit errorReported(error);
}

std::optional<std::string_view> ErrorHandlerService::feedbackTextKey(const AppError &error) {
    // Low and medium errors never get feedback; a high or critical error of a category without a
    // case here, such as ui, gets none either.
    if (error.severity == ErrorSeverity::low || error.severity == ErrorSeverity::medium) return std::nullopt;
    switch (error.category) {
    case ErrorCategory::network:
        return "error_connection";
    case ErrorCategory::bluetooth:
        return "error_bluetooth";
    case ErrorCategory::permission:
        return "error_permission";
    case ErrorCategory::database:
        return "error_database";
    case ErrorCategory::encryption:
        return "error_encryption";
    default:
        return std::nullopt;
    }
}

void ErrorHandlerService::_showProductionFeedback(const AppError &error) {
    const auto textKey = feedbackTextKey(error);
    if (!textKey || !services().contains<ErrorFeedback>()) return;
    // Checked now and once more when the timer fires, because the feedback may be unmounted in
    // between.
    if (!services().read<ErrorFeedback>()->mounted()) return;
    // Shown after the current event (the next frame): the interface may be in the middle of a build.
    QPointer<ErrorHandlerService> self(this);
    // Giving `this` as the context object drops the call if the service is destroyed first; the
    // lambda also checks for a closed service or missing feedback.
    QTimer::singleShot(0, this, [self, key = std::string(*textKey)]() {
        if (!self || self->isClosed() || !self->services().contains<ErrorFeedback>()) return;
        auto feedback = self->services().read<ErrorFeedback>();
        if (feedback->mounted()) feedback->showError("error", key);
    });
}

std::vector<AppError> ErrorHandlerService::getRecentErrors() const {
    const auto kept = errors.value();
    std::vector<AppError> recent(kept.begin(), kept.end());
    // Newest first; among equal times the later report first.
    std::reverse(recent.begin(), recent.end());
    std::stable_sort(recent.begin(), recent.end(),
                     [](const AppError &a, const AppError &b) { return a.timestamp > b.timestamp; });
    // At most three errors are returned.
    if (recent.size() > 3) recent.resize(3);
    return recent;
}

std::map<ErrorCategory, int> ErrorHandlerService::getErrorStatistics() const {
    std::map<ErrorCategory, int> counts;
    // Every category starts at zero, so each appears in the result even when it has no errors.
    for (auto category : kAllErrorCategories)
        counts[category] = 0;
    for (const auto &error : errors.value())
        ++counts[error.category];
    return counts;
}

} // namespace zorim::app
