/*
 * Turns the error handler's title and text keys into localised strings and shows them through the
 * interface handle as a message in fixed colours, only while an interface is mounted.
 */
#include "app/startup/ui_error_feedback.h"

#include "l10n/locale_resolution.h"

namespace zorim::app {

namespace {
QString textFor(const AppLocalizations &texts, std::string_view key) {
    if (key == "error_connection") return texts.error_connection();
    if (key == "error_bluetooth") return texts.error_bluetooth();
    if (key == "error_permission") return texts.error_permission();
    if (key == "error_database") return texts.error_database();
    if (key == "error_encryption") return texts.error_encryption();
    if (key == "error") return texts.error();
    // Any key not listed above gets the generic error text.
    return texts.error_generic();
}
} // namespace

void UiErrorFeedback::showError(std::string_view titleKey, std::string_view textKey) {
    if (!mounted()) return;
    const std::optional<QString> locale = _ui->locale();
    // The interface's locale tag chooses the texts; with no locale, nullopt is passed instead.
    const auto texts = systemLocalizations(locale ? std::optional(LocaleId::fromTag(*locale)) : std::nullopt);
    _ui->message(textFor(*texts, titleKey), textFor(*texts, textKey), QColor(0xB3, 0x26, 0x1E), QColor(Qt::white));
}

} // namespace zorim::app
