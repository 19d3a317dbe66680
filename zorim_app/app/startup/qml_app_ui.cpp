/*
 * Carries interface requests to the QML window as signals and drops each one while unmounted, when
 * locale also answers nullopt.
 */
#include "app/startup/qml_app_ui.h"

#include "l10n/interface_locale.h"

namespace zorim::app {

QmlAppUi::QmlAppUi(std::shared_ptr<const InterfaceLocale> locale) : _locale(std::move(locale)) {}

QmlAppUi::~QmlAppUi() = default;

std::optional<QString> QmlAppUi::locale() const {
    if (!_mounted) return std::nullopt;
    return _locale->localeName();
}

void QmlAppUi::message(const QString &title, const QString &text, std::optional<QColor> backgroundColor,
                       std::optional<QColor> colorText) {
    if (!_mounted) return;
    // A missing colour is sent as an invalid QColor.
    emit messageRequested(title, text, backgroundColor.value_or(QColor()), colorText.value_or(QColor()));
}

void QmlAppUi::open(const QString &page) {
    if (_mounted) emit pageRequested(page);
}

} // namespace zorim::app
