#include "app/startup/qml_app_ui.h"

#include <QLocale>

#include "service/locale/localizations.h"

namespace zorim::app {

std::optional<QString> QmlAppUi::locale() const {
    if (!_mounted) return std::nullopt;
    std::vector<shell_texts::Locale> preferred;
    for (const auto &tag : QLocale::system().uiLanguages())
        preferred.push_back(shell_texts::Locale::fromTag(tag));
    return shell_texts::resolveAppLocale(preferred, shell_texts::supportedLocales()).name();
}

void QmlAppUi::message(const QString &title, const QString &text, std::optional<QColor> backgroundColor,
                       std::optional<QColor> colorText) {
    if (!_mounted) return;
    emit messageRequested(title, text, backgroundColor.value_or(QColor()), colorText.value_or(QColor()));
}

void QmlAppUi::open(const QString &page) {
    if (_mounted) emit pageRequested(page);
}

} // namespace zorim::app
