#pragma once

#include <QList>
#include <QProperty>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_component.h"
#include "service/shell/app_error.h"
#include "service/shell/error_hooks.h"

namespace zorim::app {

/// What the error handler needs of the interface to show a serious error; the interface registers
/// one in the container when it mounts. Texts are named by their localisation keys.
class ErrorFeedback {
public:
    virtual ~ErrorFeedback() = default;
    /// Whether the navigator has a current context (the interface is mounted).
    virtual bool mounted() const = 0;
    /// Shows a short snack bar titled with the text of `titleKey` and saying the text of `textKey`,
    /// in the theme's error colours.
    virtual void showError(std::string_view titleKey, std::string_view textKey) = 0;
};

/// The one place where failures that matter to the user are reported: each is logged at the level
/// of its severity, kept among the last 100, broadcast, and for serious errors of some kinds shown
/// to the user. While open it also owns the process-wide error hooks.
class ErrorHandlerService : public AppComponent {
    Q_OBJECT

public:
    static constexpr int kMaxKeptErrors = 100;

    explicit ErrorHandlerService(AppServices &services);
    ~ErrorHandlerService() override;

    /// Installs the global error hooks, remembering the ones it replaces.
    QCoro::Task<> onInit() override;
    /// Restores the replaced hooks where its own are still installed, then closes.
    QCoro::Task<> onClose() override;

    /// Logs, keeps, broadcasts and maybe shows `error`; nothing once closed. Never throws.
    void handleError(const AppError &error) noexcept;
    /// A high database error "Database Error: " + message, with "operation" first in its context.
    void handleDatabaseError(std::string_view message, std::string_view operation,
                             const std::optional<Map> &context = std::nullopt) noexcept;
    /// A critical encryption error "Encryption Error: " + message.
    void handleEncryptionError(std::string_view message, const std::optional<Map> &context) noexcept;
    /// A medium network error carrying the exception's text.
    void handleException(const std::exception &exception, const std::optional<Map> &context) noexcept;

    /// The three newest kept errors, newest first.
    std::vector<AppError> getRecentErrors() const;
    /// The number of kept errors of every category, zero included, in category order.
    std::map<ErrorCategory, int> getErrorStatistics() const;

    /// The localisation key of the message shown for `error`, or none when it is not shown.
    static std::optional<std::string_view> feedbackTextKey(const AppError &error);

    /// The kept errors, oldest first, at most `kMaxKeptErrors`.
    QProperty<QList<AppError>> errors;

signals:
    /// Every handled error, as it is handled.
    void errorReported(const zorim::app::AppError &error);

private:
    void _logError(const AppError &error);
    void _storeError(const AppError &error);
    void _notifyError(const AppError &error);
    void _showProductionFeedback(const AppError &error);
    void _setupGlobalErrorHandling();

    ToolkitErrorHook _previousToolkitHook;
    PlatformErrorHook _previousPlatformHook;
    ToolkitErrorHook _ownToolkitHook;
    PlatformErrorHook _ownPlatformHook;
};

} // namespace zorim::app
