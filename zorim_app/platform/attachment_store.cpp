#include "platform/attachment_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

#include "core/crypto.h"
#include "platform/worker.h"

namespace zorim::app {

namespace {

constexpr qsizetype kMaxNameCodePoints = 100;
constexpr std::size_t kHashPrefixBytes = 64 + 1; // hex digest and "_"
constexpr std::size_t kPartSuffixBytes = 5;      // ".part"
constexpr qint64 kReadBlock = 1 << 20;

bool refusedInName(char32_t c) {
    return c < 0x20 || c == U'<' || c == U'>' || c == U':' || c == U'"' || c == U'|' || c == U'?' || c == U'*';
}

/// Length of the longest prefix of `text` of at most `limit` bytes that ends on a character boundary.
std::size_t utf8Prefix(const std::string &text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return end;
}

QString toQString(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

/// The real folder, or empty when it does not exist.
QString realFolder(const QString &folder) {
    return QFileInfo(folder).canonicalFilePath();
}

/// Whether `realPath` (already canonical) lies inside `realFolderPath`; the folder itself does not.
bool insideFolder(const QString &realPath, const QString &realFolderPath) {
    if (realPath.isEmpty() || realFolderPath.isEmpty()) return false;
    return realPath.startsWith(realFolderPath + QLatin1Char('/')) && realPath.size() > realFolderPath.size() + 1;
}

/// The given path when it names an existing regular file that really lies inside the folder.
std::optional<QString> resolveOwned(const QString &folder, const QString &path) {
    if (path.isEmpty()) return std::nullopt;
    const QString cleanFolder = QDir::cleanPath(QDir(folder).absolutePath());
    const QString cleanPath = QDir::cleanPath(QDir(folder).absoluteFilePath(path));
    if (!insideFolder(cleanPath, cleanFolder)) return std::nullopt; // lexically outside: never looked at
    const QFileInfo info(cleanPath);
    if (!info.exists()) return std::nullopt;
    const QString real = info.canonicalFilePath();
    if (!insideFolder(real, realFolder(cleanFolder))) return std::nullopt; // a link pointing out
    if (!QFileInfo(real).isFile()) return std::nullopt;
    return cleanPath;
}

#ifdef Q_OS_LINUX
/// Where an open descriptor really leads, as the kernel knows it.
QString descriptorPath(int descriptor) {
    return QFileInfo(QStringLiteral("/proc/self/fd/%1").arg(descriptor)).symLinkTarget();
}
#endif

/// Opens an owned file for reading and checks what was opened, not only the path checked before: a
/// link swapped in between is refused.
void openOwned(QFile &file, const QString &folder) {
    if (!file.open(QIODevice::ReadOnly)) throw StateError("Attachment read failed");
#ifdef Q_OS_LINUX
    if (!insideFolder(descriptorPath(file.handle()), realFolder(folder))) throw StateError("Attachment unavailable");
#else
    Q_UNUSED(folder);
#endif
}

/// Removes an owned file through a descriptor of its parent folder, checked to lie in the attachment
/// folder, so that a parent swapped for a link after the check cannot redirect the removal. A link in
/// the file's own place is removed itself, never its target.
bool removeOwned(const QString &path, const QString &folder) {
#ifdef Q_OS_LINUX
    const QFileInfo info(path);
    const int parent =
        ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0) return false;
    const QString real = descriptorPath(parent);
    const QString root = realFolder(folder);
    bool removed = false;
    if (!root.isEmpty() && (real == root || insideFolder(real, root))) {
        removed = ::unlinkat(parent, QFile::encodeName(info.fileName()).constData(), 0) == 0;
    }
    ::close(parent);
    return removed;
#else
    Q_UNUSED(folder);
    return QFile::remove(path);
#endif
}

Sha256Digest hashFile(const QString &path, const QString &folder) {
    QFile file(path);
    openOwned(file, folder);
    crypto::Sha256 hash;
    QByteArray block;
    while (!(block = file.read(kReadBlock)).isEmpty()) {
        hash.update(ByteView(reinterpret_cast<const std::uint8_t *>(block.constData()), std::size_t(block.size())));
    }
    if (file.error() != QFileDevice::NoError) throw StateError("Attachment read failed");
    return hash.finish();
}

using DiskSync = PlatformAttachmentStore::DiskSync;

bool fsyncDescriptor(int descriptor, const QString & /*path*/) {
#ifdef Q_OS_UNIX
    return ::fsync(descriptor) == 0;
#else
    Q_UNUSED(descriptor);
    return true;
#endif
}

/// Flushes the folder's entries, so that a renamed file keeps its name after a power cut.
void syncFolder(const QString &folder, const DiskSync &sync) {
#ifdef Q_OS_UNIX
    const int descriptor = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) throw StateError("Attachment write failed");
    const bool synced = sync(descriptor, folder);
    ::close(descriptor);
    if (!synced) throw StateError("Attachment write failed");
#else
    Q_UNUSED(folder);
    Q_UNUSED(sync);
#endif
}

/// Writes `bytes` to `partPath` (which must not be followed if it is a link) and flushes them to disk.
void writeFlushed(const QString &partPath, const Bytes &bytes, const DiskSync &sync) {
    QFile::remove(partPath); // a stale part of an earlier attempt, or a planted link: never written through
    QFile file(partPath);
    // NewOnly creates exclusively, so an entry that appeared meanwhile is refused, not followed.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) throw StateError("Attachment write failed");
    qint64 done = 0;
    const auto total = static_cast<qint64>(bytes.size());
    while (done < total) {
        const qint64 n = file.write(reinterpret_cast<const char *>(bytes.data()) + done, total - done);
        if (n <= 0) throw StateError("Attachment write failed");
        done += n;
    }
    if (!file.flush()) throw StateError("Attachment write failed");
    if (!sync(file.handle(), partPath)) throw StateError("Attachment write failed");
    file.close();
    if (file.error() != QFileDevice::NoError) throw StateError("Attachment write failed");
}

std::string storeBlocking(const QString &folder, const std::string &name, const Bytes &bytes, const DiskSync &sync) {
    if (!QDir().mkpath(folder)) throw StateError("Attachment write failed");
    const QString path = QDir(folder).filePath(toQString(name));
    const QFileInfo existing(path);
    if (existing.exists() || existing.isSymLink()) {
        if (existing.isSymLink() || !resolveOwned(folder, path)) throw StateError("Attachment unavailable");
        if (hashFile(path, folder) != crypto::sha256(bytes)) throw StateError("Attachment identity collision");
        return path.toStdString(); // the same attachment is already stored
    }
    const QString partPath = path + QStringLiteral(".part");
    try {
        writeFlushed(partPath, bytes, sync);
        // Qt's rename never replaces an existing file, so a file stored meanwhile stays whole.
        if (!QFile::rename(partPath, path)) throw StateError("Attachment write failed");
    } catch (...) {
        QFile::remove(partPath);
        throw;
    }
    // The row that names the file is committed durably next; the name must be on disk first. A failure
    // leaves the complete file, which storing again finds.
    syncFolder(folder, sync);
    return path.toStdString();
}

} // namespace

PlatformAttachmentStore::PlatformAttachmentStore(QString documentsFolder, DiskSync sync)
    : _sync(sync ? std::move(sync) : DiskSync(fsyncDescriptor)) {
    if (documentsFolder.isEmpty()) {
        documentsFolder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    }
    _folder = QDir::cleanPath(QDir(documentsFolder).absoluteFilePath(QString::fromLatin1(kFolderName)));
}

std::string PlatformAttachmentStore::cleanFileName(std::string_view fileName) {
    QString name = toQString(fileName);
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    auto codePoints = name.toUcs4();
    if (codePoints.size() > kMaxNameCodePoints) codePoints.resize(kMaxNameCodePoints);
    for (auto &c : codePoints) {
        if (refusedInName(c)) c = U'_';
    }
    std::string cleaned =
        QString::fromUcs4(reinterpret_cast<const char32_t *>(codePoints.constData()), codePoints.size()).toStdString();
    // Cut by bytes as well: 100 code points of a non-Latin script can pass the name limit.
    cleaned.resize(utf8Prefix(cleaned, kMaxNameBytes - kHashPrefixBytes - kPartSuffixBytes));
    return cleaned.empty() ? std::string("file") : cleaned;
}

std::string PlatformAttachmentStore::storedFileName(std::string_view uniqueId, std::string_view fileName) {
    return crypto::sha256Hex(uniqueId) + "_" + cleanFileName(fileName);
}

std::optional<std::string> PlatformAttachmentStore::ownedFile(std::string_view path) const {
    auto owned = resolveOwned(_folder, toQString(path));
    if (!owned) return std::nullopt;
    return owned->toStdString();
}

QCoro::Task<std::string> PlatformAttachmentStore::storeAttachment(std::string uniqueId, std::string fileName,
                                                                  Bytes bytes) {
    const QString folder = _folder;
    const std::string name = storedFileName(uniqueId, fileName);
    // Built before the wait: GCC 12 destroys temporaries of a co_await expression twice.
    std::function<std::string()> work = [folder, name, bytes = std::move(bytes), lock = _storeLock, sync = _sync]() {
        const std::lock_guard guard(*lock);
        return storeBlocking(folder, name, bytes, sync);
    };
    co_return co_await runOnWorker<std::string>(std::move(work));
}

QCoro::Task<Bytes> PlatformAttachmentStore::readAttachment(std::string path) {
    const QString folder = _folder;
    std::function<Bytes()> work = [folder, path = std::move(path)]() {
        const auto owned = resolveOwned(folder, toQString(path));
        if (!owned) throw StateError("Attachment unavailable");
        QFile file(*owned);
        openOwned(file, folder);
        const QByteArray all = file.readAll();
        if (file.error() != QFileDevice::NoError) throw StateError("Attachment read failed");
        return Bytes(all.begin(), all.end());
    };
    co_return co_await runOnWorker<Bytes>(std::move(work));
}

QCoro::Task<> PlatformAttachmentStore::deleteOwnedAttachment(std::string path) {
    const QString folder = _folder;
    std::function<void()> work = [folder, path = std::move(path)]() {
        const auto owned = resolveOwned(folder, toQString(path));
        if (!owned) return; // outside the folder, pointing out of it, or already gone
        if (!removeOwned(*owned, folder) && QFileInfo::exists(*owned)) throw StateError("Attachment delete failed");
    };
    co_await runOnWorker<void>(std::move(work));
}

} // namespace zorim::app
