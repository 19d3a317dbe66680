#pragma once

#include "l10n/app_texts.h"
#include "l10n/locale_resolution.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

namespace zorim::app {

/// The language the interface shows. Screens bind to `texts` (an `AppTexts`), `localeName` and
/// `rightToLeft`; a change of language replaces `texts` with a new object, so every binding that
/// reads a text, a property or a method alike, is evaluated again. The window binds
/// `LayoutMirroring.enabled` (with `childrenInherit`) to `rightToLeft`: Qt does not mirror by itself.
class InterfaceLocale : public QObject {
    Q_OBJECT
    Q_PROPERTY(zorim::app::AppTexts *texts READ texts NOTIFY changed)
    Q_PROPERTY(QString localeName READ localeName NOTIFY changed)
    Q_PROPERTY(bool rightToLeft READ rightToLeft NOTIFY changed)

public:
    /// Starts with the platform's preferred locales (`QLocale::system().uiLanguages()`).
    explicit InterfaceLocale(QObject *parent = nullptr);
    /// Starts with the given preferred locale tags.
    explicit InterfaceLocale(const QStringList &preferredTags, QObject *parent = nullptr);

    AppTexts *texts() const { return _texts; }
    const AppLocalizations &localizations() const { return _texts->localizations(); }
    std::shared_ptr<const AppLocalizations> sharedLocalizations() const { return _texts->sharedLocalizations(); }
    const LocaleId &locale() const { return _locale; }
    QString localeName() const { return _texts->localeName(); }
    bool rightToLeft() const { return _rightToLeft; }

    /// Resolves the preferred locale tags again; replaces the texts only when the locale changes.
    Q_INVOKABLE void setPreferredLocales(const QStringList &preferredTags);

signals:
    void changed();

private:
    void apply(const LocaleId &locale);

    LocaleId _locale;
    QPointer<AppTexts> _texts;
    bool _rightToLeft = false;
};

} // namespace zorim::app
