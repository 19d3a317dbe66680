/*
 * Serves the offline web client from a zip archive unpacked once into a map of entry name to
 * bytes. One process-wide loader reads the archive from the application resources; its index is
 * built on the first load and reused afterwards, even when empty. load turns a request URI into an
 * entry name, looks it up and tags index.html for the local host.
 */
#include "platform/offline_web_loader.h"

#include <QBuffer>
#include <QFile>
#include <QStringDecoder>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include "core/errors.h"
#include "core/log.h"

namespace zorim::app {

namespace {

// Every file entry of the archive under its name; any failure is the caller's empty index.
QHash<QString, QByteArray> unpackArchive(QByteArray archive) {
    // The archive is taken by value so the buffer reads a copy that lives as long as this
    // function.
    QBuffer buffer(&archive);
    QuaZip zip(&buffer);
    if (!zip.open(QuaZip::mdUnzip)) throw FormatError("Unreadable offline web archive");
    QHash<QString, QByteArray> files;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        const QString name = zip.getCurrentFileName();
        if (name.isEmpty()) throw FormatError("Unreadable offline web archive");
        if (name.endsWith(u'/')) continue; // a directory entry
        QuaZipFile file(&zip);
        if (!file.open(QIODevice::ReadOnly)) throw FormatError("Unreadable offline web archive");
        QByteArray bytes = file.readAll();
        file.close(); // checks the entry's CRC
        if (file.getZipError() != UNZ_OK) throw FormatError("Unreadable offline web archive");
        files.insert(name, std::move(bytes));
    }
    // goToNextFile also answers false on a failure, so the archive's error state tells the end of
    // the list from a broken entry list.
    if (zip.getZipError() != UNZ_OK) throw FormatError("Unreadable offline web archive");
    return files;
}

OfflineWebLoader &processLoader() {
    static OfflineWebLoader loader([]() -> std::optional<QByteArray> {
        QFile file(QString::fromLatin1(kOfflineWebAsset));
        if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
        return file.readAll();
    });
    return loader;
}

} // namespace

OfflineWebLoader::OfflineWebLoader(std::function<std::optional<QByteArray>()> readArchive)
    : _readArchive(std::move(readArchive)) {}

const QHash<QString, QByteArray> &OfflineWebLoader::index() {
    if (_index) return *_index;
    // The empty index is in place before unpacking, so a missing or broken archive is recorded
    // once and later loads never retry it.
    _index.emplace();
    try {
        if (auto archive = _readArchive()) *_index = unpackArchive(std::move(*archive));
    } catch (const std::exception &error) {
        qCWarning(lcLan).noquote() << "Offline web client unavailable: " + QString::fromUtf8(error.what());
    }
    return *_index;
}

QString OfflineWebLoader::contentTypeFor(const QString &path) {
    const auto dot = path.lastIndexOf(u'.');
    // For "lib/app.min.js" the extension is "js"; "LICENSE" has none. Lookup is case-sensitive, so
    // "PNG" falls back to octet-stream.
    const QString extension = dot < 0 ? QString() : path.mid(dot + 1);
    static const QHash<QString, QString> types{
        {QStringLiteral("html"), QStringLiteral("text/html; charset=utf-8")},
        {QStringLiteral("js"), QStringLiteral("application/javascript")},
        {QStringLiteral("json"), QStringLiteral("application/json")},
        {QStringLiteral("wasm"), QStringLiteral("application/wasm")},
        {QStringLiteral("png"), QStringLiteral("image/png")},
        {QStringLiteral("jpg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("svg"), QStringLiteral("image/svg+xml")},
        {QStringLiteral("woff2"), QStringLiteral("font/woff2")},
        {QStringLiteral("css"), QStringLiteral("text/css")},
    };
    return types.value(extension, QStringLiteral("application/octet-stream"));
}

QCoro::Task<std::optional<LanContent>> OfflineWebLoader::load(QString uri) {
    const QHash<QString, QByteArray> &files = index();

    // The path as received, without percent-decoding.
    QString path = uri;
    // "/app.js?v=2#top" becomes "/app.js".
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (path[i] == u'?' || path[i] == u'#') {
            path.truncate(i);
            break;
        }
    }
    // mid(1) drops the first character, taken to be the leading "/": "/app.js" gives "app.js".
    path = path == u"/" ? QStringLiteral("index.html") : path.mid(1);

    // An entry name containing ".." or a backslash is refused even if the archive holds one.
    for (const QString &segment : path.split(u'/')) {
        if (segment == u".." || segment.contains(u'\\')) co_return std::nullopt;
    }
    const auto entry = files.constFind(path);
    if (entry == files.constEnd()) co_return std::nullopt;

    QByteArray body = entry.value();
    // The marker goes into index.html whether it was asked for by "/" or by name.
    if (path == u"index.html") {
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder(body); // decoding is lazy: only the conversion checks it
        if (decoder.hasError()) throw FormatError("Invalid offline web page");
        static const QByteArray head = "<head>";
        // Only the first lowercase "<head>" is tagged; the insert changes this copy, never the
        // cached entry.
        if (const auto at = body.indexOf(head); at >= 0) {
            body.insert(at + head.size(), R"(<meta name="zorim-local-host" content="true">)");
        }
    }
    co_return LanContent{std::move(body), contentTypeFor(path)};
}

QCoro::Task<bool> hasOfflineWebClient() {
    co_return QFile::exists(QString::fromLatin1(kOfflineWebAsset));
}

QCoro::Task<std::optional<LanContent>> loadOfflineWeb(QString uri) {
    co_return co_await processLoader().load(std::move(uri));
}

} // namespace zorim::app
