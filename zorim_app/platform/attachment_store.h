#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace zorim::app {

/// Where the files of private conversations live: one folder of their own, each file named from
/// its message's unique id and its own name. Only files really inside that folder (links
/// resolved) are ever read or deleted, since a stored path may have come from a peer.
class AttachmentStore {
public:
    virtual ~AttachmentStore() = default;

    /// Stores `bytes` and answers the stored path. The same content stored again for the same
    /// message and name writes nothing; other content there is the state error
    /// "Attachment identity collision" and leaves the stored file alone.
    virtual QCoro::Task<std::string> storeAttachment(std::string uniqueId, std::string fileName, Bytes bytes) = 0;
    /// Every byte of a stored file; the state error "Attachment unavailable" for a path whose real
    /// location is not a file inside the folder.
    virtual QCoro::Task<Bytes> readAttachment(std::string path) = 0;
    /// Deletes the file if, and only if, its real location lies inside the folder and it exists;
    /// anything else is ignored.
    virtual QCoro::Task<> deleteOwnedAttachment(std::string path) = 0;
};

/// The attachment store on the local file system, under the folder "ZorimTalkFiles" of the
/// documents folder. Writes go to a ".part" file that is flushed to disk and then renamed, so
/// the final name only ever holds complete content; the folder is flushed after the rename, so the
/// name is on disk before any database row that names it.
class PlatformAttachmentStore final : public AttachmentStore {
public:
    static constexpr const char *kFolderName = "ZorimTalkFiles";
    /// Longest name the file system takes, in UTF-8 bytes.
    static constexpr std::size_t kMaxNameBytes = 255;

    /// Flushes an open file or folder (its descriptor and path) to disk; false when that failed.
    using DiskSync = std::function<bool(int descriptor, const QString &path)>;

    /// `documentsFolder` stands in for the platform's documents folder and `sync` for fsync (tests pass
    /// their own).
    explicit PlatformAttachmentStore(QString documentsFolder = {}, DiskSync sync = {});

    QCoro::Task<std::string> storeAttachment(std::string uniqueId, std::string fileName, Bytes bytes) override;
    QCoro::Task<Bytes> readAttachment(std::string path) override;
    QCoro::Task<> deleteOwnedAttachment(std::string path) override;

    /// The attachment folder (not created by asking).
    const QString &folder() const { return _folder; }
    /// The path of an existing file whose real location lies inside the folder, for whoever
    /// opens an attachment; none otherwise.
    std::optional<std::string> ownedFile(std::string_view path) const;

    /// The last path component, at most 100 code points, with characters that file systems refuse
    /// replaced by "_", cut on a character boundary so that the stored name and its ".part"
    /// name fit the name limit; "file" when nothing is left.
    static std::string cleanFileName(std::string_view fileName);
    /// SHA-256 of the unique id in hex, "_" and the cleaned name.
    static std::string storedFileName(std::string_view uniqueId, std::string_view fileName);

private:
    QString _folder;
    DiskSync _sync;
    // Stores run one at a time: two stores of one attachment would otherwise share its ".part" file.
    std::shared_ptr<std::mutex> _storeLock = std::make_shared<std::mutex>();
};

} // namespace zorim::app
