#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

// The interface texts the shell and the transport read without an interface context of their own.
// Kept apart (namespace `shell_texts`) from the full localisation tables, which will provide these
// same keys in every language.
namespace zorim::app::shell_texts {

/// The texts of one language, one getter or builder per key.
class Localizations {
public:
    virtual ~Localizations() = default;

    /// "zh_CN", "zh_TW" or the language code: the locale the date formats are built for.
    virtual QString localeName() const = 0;

    // Bluetooth explanation dialog
    virtual QString bluetoothLabel() const = 0;
    virtual QString blePermissionExplanation() const = 0;
    virtual QString bleAndroidLocationExplanation() const = 0;
    virtual QString bleContinue() const = 0;
    // Host discovery channel
    virtual QString backgroundNotificationTitle() const = 0;
    virtual QString backgroundNotificationBody() const = 0;
    virtual QString backgroundStopAction() const = 0;
    // Protocol update notice
    virtual QString connectionOptions() const = 0;
    virtual QString protocolUpdateRequired() const = 0;
    // Error feedback and chat actions
    virtual QString error() const = 0;
    virtual QString error_connection() const = 0;
    virtual QString error_bluetooth() const = 0;
    virtual QString error_permission() const = 0;
    virtual QString error_database() const = 0;
    virtual QString error_encryption() const = 0;
    virtual QString error_generic() const = 0;
    virtual QString fileNeedsFastLink() const = 0;
    virtual QString fileTooLarge() const = 0;
    virtual QString saveFile() const = 0;
    virtual QString success() const = 0;
    virtual QString fileSavedLabel() const = 0;
    // Notifications and date labels
    virtual QString messages() const = 0;
    virtual QString notificationFileTitle() const = 0;
    virtual QString just_now() const = 0;
    virtual QString notificationChatTitle(const QString &name) const = 0;
    virtual QString notificationFileBody(const QString &file, const QString &name) const = 0;
    virtual QString yesterday(const QString &time) const = 0;
    virtual QString full_date(const QString &date, const QString &time) const = 0;
    virtual QString weekday(const QString &day, const QString &time) const = 0;
    // Field-test export and the start-up error screen
    virtual QString fieldTestExport() const = 0;
    virtual QString startupErrorTitle() const = 0;
    virtual QString startupErrorBody() const = 0;
};

/// The English texts, under a locale name of the caller's choice (the date formats follow it).
class EnglishLocalizations : public Localizations {
public:
    explicit EnglishLocalizations(QString localeName = QStringLiteral("en")) : _localeName(std::move(localeName)) {}

    QString localeName() const override { return _localeName; }
    QString bluetoothLabel() const override;
    QString blePermissionExplanation() const override;
    QString bleAndroidLocationExplanation() const override;
    QString bleContinue() const override;
    QString backgroundNotificationTitle() const override;
    QString backgroundNotificationBody() const override;
    QString backgroundStopAction() const override;
    QString connectionOptions() const override;
    QString protocolUpdateRequired() const override;
    QString error() const override;
    QString error_connection() const override;
    QString error_bluetooth() const override;
    QString error_permission() const override;
    QString error_database() const override;
    QString error_encryption() const override;
    QString error_generic() const override;
    QString fileNeedsFastLink() const override;
    QString fileTooLarge() const override;
    QString saveFile() const override;
    QString success() const override;
    QString fileSavedLabel() const override;
    QString messages() const override;
    QString notificationFileTitle() const override;
    QString just_now() const override;
    QString notificationChatTitle(const QString &name) const override;
    QString notificationFileBody(const QString &file, const QString &name) const override;
    QString yesterday(const QString &time) const override;
    QString full_date(const QString &date, const QString &time) const override;
    QString weekday(const QString &day, const QString &time) const override;
    QString fieldTestExport() const override;
    QString startupErrorTitle() const override;
    QString startupErrorBody() const override;

private:
    QString _localeName;
};

/// A locale as language, script and country ("zh", "Hant", "TW").
struct Locale {
    QString language;
    QString script;
    QString country;

    /// Reads "zh-Hant-TW", "pt_BR", "de_DE.UTF-8"; old codes "in", "iw", "ji" become "id", "he", "yi".
    static Locale fromTag(const QString &tag);
    /// "zh_CN", "pt", ...: language and, when set, country.
    QString name() const;
    friend bool operator==(const Locale &, const Locale &) = default;
};

/// The 26 interface locales in their fixed order: ar, bn, de, en, es, fr, hi, id, it, ja, ko, mr, nl,
/// pa, pl, pt, ro, ru, sw, ta, te, tr, ur, zh-CN, zh-TW, zh.
const std::vector<Locale> &supportedLocales();

/// Chooses a supported locale: English first among the candidates, then each preferred locale in
/// order by exact match, language and script, language and country, language only, country only;
/// English when nothing matches.
Locale resolveAppLocale(const std::vector<Locale> &preferred, const std::vector<Locale> &supported);

/// The texts for `locale`, or for the platform's preferred locales when none is given. Until the
/// full tables are joined in, every language answers the English texts under its locale name.
std::unique_ptr<Localizations> systemLocalizations(const std::optional<QString> &locale = std::nullopt);

} // namespace zorim::app::shell_texts
