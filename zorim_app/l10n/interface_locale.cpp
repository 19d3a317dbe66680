/*
 * Holds the interface locale and its texts object. Both constructors resolve the preferred tags
 * and build an AppTexts for the result. setPreferredLocales does the same again, and emits changed
 * only when it replaces the object.
 */
#include "l10n/interface_locale.h"

#include <QLocale>

namespace zorim::app {

InterfaceLocale::InterfaceLocale(QObject *parent) : InterfaceLocale(QLocale::system().uiLanguages(), parent) {}

InterfaceLocale::InterfaceLocale(const QStringList &preferredTags, QObject *parent) : QObject(parent) {
    apply(resolveAppLocale(preferredTags));
}

void InterfaceLocale::setPreferredLocales(const QStringList &preferredTags) {
    const LocaleId resolved = resolveAppLocale(preferredTags);
    // A QPointer reads null once its object is gone, so a missing texts object is rebuilt even
    // when the locale has not changed.
    if (_texts && resolved == _locale) return;
    apply(resolved);
    emit changed();
}

void InterfaceLocale::apply(const LocaleId &locale) {
    std::shared_ptr<const AppLocalizations> localizations = lookupAppLocalizations(locale);
    // The old object goes later: a binding being evaluated may still hold it.
    if (_texts) _texts->deleteLater();
    _texts = new AppTexts(std::move(localizations), this);
    _locale = locale;
    _rightToLeft = isRightToLeft(locale);
}

} // namespace zorim::app
