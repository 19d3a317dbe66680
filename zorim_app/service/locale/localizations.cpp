/*
 * Supplies the English shell texts and chooses the app locale from locale tags.
 * systemLocalizations takes an explicit tag or else the system's UI language list, parses each tag
 * into language, script and country, and resolves them against the supported locales with English
 * as the first candidate and final fallback. The result builds the English texts with the chosen
 * locale's name, which keeps the country only for Chinese so mainland and Taiwan stay distinct.
 */
#include "service/locale/localizations.h"

#include <QLocale>
#include <QRegularExpression>

namespace zorim::app::shell_texts {

QString EnglishLocalizations::bluetoothLabel() const {
    return QStringLiteral("Bluetooth");
}
QString EnglishLocalizations::blePermissionExplanation() const {
    return QStringLiteral("Allow Bluetooth to discover nearby people and relay encrypted messages without "
                          "Internet. You choose whom to pair with.");
}
QString EnglishLocalizations::bleAndroidLocationExplanation() const {
    return QStringLiteral("Android may also ask for location permission to discover nearby devices. Your GPS "
                          "position is not shared.");
}
QString EnglishLocalizations::bleContinue() const {
    return QStringLiteral("Continue");
}
QString EnglishLocalizations::backgroundNotificationTitle() const {
    return QStringLiteral("Nearby connections");
}
QString EnglishLocalizations::backgroundNotificationBody() const {
    return QStringLiteral("Offline connections active");
}
QString EnglishLocalizations::backgroundStopAction() const {
    return QStringLiteral("Stop discovery");
}
QString EnglishLocalizations::connectionOptions() const {
    return QStringLiteral("Connection options");
}
QString EnglishLocalizations::protocolUpdateRequired() const {
    return QStringLiteral("Update both apps to compatible versions to connect.");
}
QString EnglishLocalizations::error() const {
    return QStringLiteral("Error");
}
QString EnglishLocalizations::error_connection() const {
    return QStringLiteral("Connection failed. Please try again.");
}
QString EnglishLocalizations::error_bluetooth() const {
    return QStringLiteral("Bluetooth is unavailable. Check its settings.");
}
QString EnglishLocalizations::error_permission() const {
    return QStringLiteral("Permission is required to continue.");
}
QString EnglishLocalizations::error_database() const {
    return QStringLiteral("Unable to save data. Please try again.");
}
QString EnglishLocalizations::error_encryption() const {
    return QStringLiteral("Unable to secure the connection. Pair again.");
}
QString EnglishLocalizations::error_generic() const {
    return QStringLiteral("Something went wrong. Please try again.");
}
QString EnglishLocalizations::fileNeedsFastLink() const {
    return QStringLiteral("This file exceeds the Bluetooth limit. Connect to the same local Wi-Fi or use Android "
                          "Nearby, then try again.");
}
QString EnglishLocalizations::fileTooLarge() const {
    return QStringLiteral("This mode supports files up to 32 MB.");
}
QString EnglishLocalizations::saveFile() const {
    return QStringLiteral("Save File");
}
QString EnglishLocalizations::success() const {
    return QStringLiteral("Success");
}
QString EnglishLocalizations::fileSavedLabel() const {
    return QStringLiteral("File saved");
}
QString EnglishLocalizations::messages() const {
    return QStringLiteral("Messages");
}
QString EnglishLocalizations::notificationFileTitle() const {
    return QStringLiteral("File transfer");
}
QString EnglishLocalizations::just_now() const {
    return QStringLiteral("Just now");
}
QString EnglishLocalizations::notificationChatTitle(const QString &name) const {
    // Text is joined in English word order around the given name.
    return QStringLiteral("Message from ") + name;
}
QString EnglishLocalizations::notificationFileBody(const QString &file, const QString &name) const {
    return QStringLiteral("Receiving ") + file + QStringLiteral(" from ") + name;
}
QString EnglishLocalizations::yesterday(const QString &time) const {
    return QStringLiteral("Yesterday, ") + time;
}
QString EnglishLocalizations::full_date(const QString &date, const QString &time) const {
    return date + QStringLiteral(", ") + time;
}
QString EnglishLocalizations::weekday(const QString &day, const QString &time) const {
    return day + QStringLiteral(", ") + time;
}
QString EnglishLocalizations::fieldTestExport() const {
    return QStringLiteral("Export CSV");
}
QString EnglishLocalizations::startupErrorTitle() const {
    return QStringLiteral("Unable to start");
}
QString EnglishLocalizations::startupErrorBody() const {
    return QStringLiteral("A service could not start. Please restart the app.");
}

Locale Locale::fromTag(const QString &tag) {
    // Example: "zh_Hant_TW@calendar" is cut at '@' to "zh_Hant_TW", giving language "zh", script
    // "Hant" and country "TW"; "pt-BR.UTF-8" is cut at '.' and gives "pt" with "BR".
    QString text = tag;
    const auto dot = text.indexOf(QLatin1Char('.'));
    if (dot >= 0) text.truncate(dot);
    const auto at = text.indexOf(QLatin1Char('@'));
    if (at >= 0) text.truncate(at);
    // Either separator is accepted, and empty pieces from doubled separators are skipped.
    const QStringList parts = text.split(QRegularExpression(QStringLiteral("[-_]")), Qt::SkipEmptyParts);
    Locale out;
    if (parts.isEmpty()) return out;
    out.language = parts[0].toLower();
    // Legacy codes are mapped to their current ones so they can match the supported list.
    if (out.language == QLatin1String("in")) out.language = QStringLiteral("id");
    if (out.language == QLatin1String("iw")) out.language = QStringLiteral("he");
    if (out.language == QLatin1String("ji")) out.language = QStringLiteral("yi");
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString &part = parts[i];
        // A four-letter part is taken as script only while no script or country is set yet, and is
        // capitalised: "hANT" becomes "Hant".
        if (part.size() == 4 && out.script.isEmpty() && out.country.isEmpty()) {
            out.script = part.left(1).toUpper() + part.mid(1).toLower();
        } else if ((part.size() == 2 || part.size() == 3) && out.country.isEmpty()) {
            out.country = part.toUpper();
        }
    }
    return out;
}

QString Locale::name() const {
    // "zh_TW" with a country, just "zh" without.
    return country.isEmpty() ? language : language + QLatin1Char('_') + country;
}

const std::vector<Locale> &supportedLocales() {
    // Built once on first use and shared by every later call.
    static const std::vector<Locale> locales = [] {
        std::vector<Locale> out;
        for (const char *code : {"ar", "bn", "de", "en", "es", "fr", "hi", "id", "it", "ja", "ko", "mr",
                                 "nl", "pa", "pl", "pt", "ro", "ru", "sw", "ta", "te", "tr", "ur"}) {
            out.push_back(Locale{QString::fromLatin1(code), {}, {}});
        }
        // Chinese appears three times, mainland, Taiwan and bare, so a country can pick between
        // them.
        out.push_back(Locale{QStringLiteral("zh"), {}, QStringLiteral("CN")});
        out.push_back(Locale{QStringLiteral("zh"), {}, QStringLiteral("TW")});
        out.push_back(Locale{QStringLiteral("zh"), {}, {}});
        return out;
    }();
    return locales;
}

Locale resolveAppLocale(const std::vector<Locale> &preferred, const std::vector<Locale> &supported) {
    std::vector<Locale> candidates;
    const Locale english{QStringLiteral("en"), {}, {}};
    // English goes first so it wins when several candidates match equally and is the fallback.
    candidates.push_back(english);
    for (const auto &locale : supported) {
        if (!(locale == english)) candidates.push_back(locale);
    }
    using Match = bool (*)(const Locale &, const Locale &);
    // Rules run strictest first: exact, language with script, language with country, language
    // alone, country alone.
    const Match rules[] = {
        [](const Locale &p, const Locale &c) { return p == c; },
        [](const Locale &p, const Locale &c) {
            return !p.script.isEmpty() && p.language == c.language && p.script == c.script;
        },
        [](const Locale &p, const Locale &c) {
            return !p.country.isEmpty() && p.language == c.language && p.country == c.country;
        },
        [](const Locale &p, const Locale &c) { return p.language == c.language; },
        [](const Locale &p, const Locale &c) { return !p.country.isEmpty() && p.country == c.country; },
    };
    // Preferences are the outer loop, so the first preferred locale that matches any rule wins
    // over an exact match for a later one: [fr_CA, de] gives "fr" by language. "yue-TW" matches
    // nothing until the country rule and ends at zh_TW.
    for (const auto &wanted : preferred) {
        for (const Match rule : rules) {
            for (const auto &candidate : candidates) {
                if (rule(wanted, candidate)) return candidate;
            }
        }
    }
    // No preference matched, or none was given: English.
    return candidates.front();
}

std::unique_ptr<Localizations> systemLocalizations(const std::optional<QString> &locale) {
    std::vector<Locale> preferred;
    if (locale) {
        preferred.push_back(Locale::fromTag(*locale));
    } else {
        for (const auto &tag : QLocale::system().uiLanguages())
            preferred.push_back(Locale::fromTag(tag));
    }
    const Locale chosen = resolveAppLocale(preferred, supportedLocales());
    const bool chinese = chosen.language == QLatin1String("zh") &&
                         (chosen.country == QLatin1String("CN") || chosen.country == QLatin1String("TW"));
    // Passes "zh_CN" or "zh_TW" for Chinese with a country, otherwise the bare language such as
    // "pt".
    return std::make_unique<EnglishLocalizations>(chinese ? chosen.name() : chosen.language);
}

} // namespace zorim::app::shell_texts
