#pragma once

#include <memory>

#include "app/app_ui.h"
#include "service/shell/error_handler_service.h"

namespace zorim::app {

/// Shows the error handler's snack bars through the interface handle, in the interface's language.
class UiErrorFeedback final : public ErrorFeedback {
public:
    explicit UiErrorFeedback(std::shared_ptr<AppUi> ui) : _ui(std::move(ui)) {}

    bool mounted() const override { return _ui && _ui->mounted(); }
    void showError(std::string_view titleKey, std::string_view textKey) override;

private:
    std::shared_ptr<AppUi> _ui;
};

} // namespace zorim::app
