#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "lan/lan_content.h"

namespace zorim::app {

/// Where the application's resources keep the offline web client, when it ships one.
inline constexpr const char *kOfflineWebAsset = ":/assets/offline_web/client.zip";

/// Serves the files of the offline web client from one zip archive, unpacked once into memory;
/// request paths are only ever looked up in that index, never mapped onto a file system.
class OfflineWebLoader {
public:
    /// `readArchive` gives the archive's bytes, or nothing (or throws) when it is unavailable.
    explicit OfflineWebLoader(std::function<std::optional<QByteArray>()> readArchive);

    /// The file for a request URI, or nothing. "/" is "index.html", whose first "<head>" gets the
    /// local-host marker; the format error "Invalid offline web page" when it is not UTF-8.
    QCoro::Task<std::optional<LanContent>> load(QString uri);

    /// The content type of a path, by the text after its last ".".
    static QString contentTypeFor(const QString &path);

private:
    const QHash<QString, QByteArray> &index();

    std::function<std::optional<QByteArray>()> _readArchive;
    std::optional<QHash<QString, QByteArray>> _index;
};

/// Whether the application's resources hold the offline web client archive.
QCoro::Task<bool> hasOfflineWebClient();

/// The content source of the local web host: files of the process-wide offline web client.
QCoro::Task<std::optional<LanContent>> loadOfflineWeb(QString uri);

} // namespace zorim::app
