#include "platform/save_export.h"

#include <QSaveFile>
#include <QString>

#include "platform/worker.h"

namespace zorim::app {

QCoro::Task<bool> saveExport(SaveFileDialog &dialog, std::string title, std::string suggestedName, Bytes bytes) {
    const auto path = co_await dialog.chooseSavePath(std::move(title), std::move(suggestedName));
    if (!path) co_return false;
    std::function<void()> work = [target = QString::fromStdString(*path), bytes = std::move(bytes)]() {
        // Written aside and renamed over the target on commit (which also syncs it to disk), so a
        // failed export never leaves the chosen file half written.
        QSaveFile file(target);
        if (!file.open(QIODevice::WriteOnly)) throw StateError("Export write failed");
        const auto total = static_cast<qint64>(bytes.size());
        if (file.write(reinterpret_cast<const char *>(bytes.data()), total) != total || !file.commit()) {
            throw StateError("Export write failed");
        }
    };
    co_await runOnWorker<void>(std::move(work)); // a named function: see the attachment store
    co_return true;
}

} // namespace zorim::app
