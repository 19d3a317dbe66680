/*
 * Shrinks a picked picture for the slow link. `prepareImageForBle` passes small files through; for
 * larger ones it reads the bytes under a size bound on a worker and hands them to
 * `prepareImageBytes`. That function checks size and pixel count from the header, then decodes the
 * picture once per ladder side, straight at the target size, and keeps the first PNG encoding
 * within the prepared limit.
 */
#include "service/media/media_optimization_service.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageIOHandler>
#include <QImageReader>
#include <QImageWriter>
#include <cmath>
#include <functional>

#include "core/errors.h"
#include "platform/worker.h"

namespace zorim::app {

namespace {

/// The file's bytes, read only when its length allows: at most one byte more than the largest input,
/// so a file that grew after its length was checked still cannot make us read all of it.
QByteArray readBounded(const PickedFile &file) {
    const auto path = file.path();
    // Without a path the whole content is read first and only then measured.
    if (!path) {
        QByteArray bytes = file.readAll();
        if (bytes.size() > MediaOptimizationService::kMaxInputBytes) throw ArgumentError("Image too large");
        return bytes;
    }
    QFile input(*path);
    if (!input.open(QIODevice::ReadOnly)) throw StateError("Picked file unreadable");
    if (input.size() > MediaOptimizationService::kMaxInputBytes) throw ArgumentError("Image too large");
    QByteArray bytes = input.read(MediaOptimizationService::kMaxInputBytes + 1);
    if (input.error() != QFileDevice::NoError) throw StateError("Picked file unreadable");
    if (bytes.size() > MediaOptimizationService::kMaxInputBytes) throw ArgumentError("Image too large");
    return bytes;
}

qint64 fileLength(const PickedFile &file) {
    if (const auto path = file.path()) return QFileInfo(*path).size();
    return file.readAll().size();
}

/// A reader over the shared bytes (no copy), applying the EXIF orientation.
struct Decoder {
    QBuffer buffer;
    QImageReader reader;

    explicit Decoder(const QByteArray &bytes) {
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        reader.setDevice(&buffer);
        reader.setAutoTransform(true);
    }
    // True for the 90° turns of the EXIF orientation, which swap width and height.
    bool rotated() { return (reader.transformation() & QImageIOHandler::TransformationRotate90) != 0; }
};

std::optional<QByteArray> encodePng(const QImage &image) {
    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    QImageWriter writer(&out, "png");
    if (!writer.write(image)) return std::nullopt;
    out.close();
    return png;
}

} // namespace

QSize MediaOptimizationService::targetSize(QSize picture, int side) {
    const int longer = std::max(picture.width(), picture.height());
    const double scale = std::min(1.0, static_cast<double>(side) / longer);
    // Example: 4000 x 3000 at side 1024 scales by 0.256 to 1024 x 768. A picture already under the
    // side keeps its size, and a 10000 x 1 strip at 192 rounds its height to 0 and is held at 1.
    const auto scaled = [scale](int length) { return std::max(1, static_cast<int>(std::lround(length * scale))); };
    return {scaled(picture.width()), scaled(picture.height())};
}

QString MediaOptimizationService::preparedName(const QString &name) {
    // Only the last suffix goes: "a.b.jpg" becomes "a.b.png", and a name without one just gains
    // ".png".
    return QFileInfo(name).completeBaseName() + QStringLiteral(".png");
}

ImagePreparation MediaOptimizationService::prepareImageBytes(const QByteArray &bytes) {
    ImagePreparation result;
    QSize picture;
    bool rotated = false;
    {
        Decoder header(bytes);
        const QSize stored = header.reader.size();
        if (!stored.isValid() || stored.isEmpty()) throw FormatError("Image unreadable");
        // Multiplied in 64 bits so two large int sides cannot overflow before the comparison.
        if (static_cast<qint64>(stored.width()) * stored.height() > kMaxPixels) {
            throw ArgumentError("Image dimensions too large");
        }
        // Frames are counted from the headers before any pixel is decoded.
        if (header.reader.imageCount() > 1) return result;
        // Phone photos are stored sideways with an orientation tag; sizes are compared upright.
        rotated = header.rotated();
        picture = rotated ? stored.transposed() : stored;
    }
    for (int side : kLadder) {
        const QSize target = targetSize(picture, side);
        result.tried.push_back(target);
        // A fresh reader for each side, so every decode starts from the first byte of the picture.
        Decoder step(bytes);
        // The reader scales before it turns the picture upright.
        step.reader.setScaledSize(rotated ? target.transposed() : target);
        QImage image = step.reader.read();
        if (image.isNull()) throw FormatError("Image unreadable");
        auto png = encodePng(image);
        // An encoding that fails or is still too large moves on to the next, smaller side. After
        // the last side, `png` stays empty and `tried` holds all six sizes.
        if (!png || png->size() > kMaxPreparedBytes) continue;
        result.png = std::move(png);
        return result;
    }
    return result;
}

QCoro::Task<std::shared_ptr<PickedFile>>
MediaOptimizationService::prepareImageForBle(std::shared_ptr<PickedFile> file) {
    std::function<std::shared_ptr<PickedFile>()> work = [file]() -> std::shared_ptr<PickedFile> {
        // The capture keeps the file alive on the worker. A file already within the prepared limit
        // is returned as it is, before any byte is decoded.
        if (fileLength(*file) <= kMaxPreparedBytes) return file;
        const QByteArray bytes = readBounded(*file);
        ImagePreparation prepared = prepareImageBytes(bytes);
        if (!prepared.png) return file;
        return std::make_shared<NamedMemoryFile>(std::move(*prepared.png), preparedName(file->name()));
    };
    auto running = runOnWorker<std::shared_ptr<PickedFile>>(std::move(work));
    std::shared_ptr<PickedFile> result = co_await std::move(running);
    co_return result;
}

QCoro::Task<std::shared_ptr<PickedFile>>
MediaOptimizationService::processFileForSending(std::shared_ptr<PickedFile> file) {
    co_return file;
}

} // namespace zorim::app
