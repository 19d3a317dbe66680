#pragma once

#include <QByteArray>
#include <QSize>
#include <QString>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/app_component.h"
#include "platform/picked_file.h"

namespace zorim::app {

/// The outcome of re-encoding one picture: the PNG bytes when some side of the ladder fitted, and
/// the sizes that were decoded on the way (for tests and the benchmark).
struct ImagePreparation {
    std::optional<QByteArray> png;
    std::vector<QSize> tried;
};

/// Makes pictures small enough for the slow mesh: a picture over 256 KiB is re-encoded as a PNG whose
/// longer side steps down a fixed ladder until the encoding fits.
class MediaOptimizationService : public AppComponent {
    Q_OBJECT

public:
    static constexpr qint64 kMaxPreparedBytes = 262144;
    static constexpr qint64 kMaxInputBytes = 33554432;
    static constexpr qint64 kMaxPixels = 50331648;
    static constexpr std::array<int, 6> kLadder{1024, 768, 512, 384, 256, 192};

    explicit MediaOptimizationService(AppServices &services) : AppComponent(services) {}

    /// The input file unchanged (small enough, animated, or no side fitted), or a `NamedMemoryFile`
    /// with the PNG named after the input with ".png". Fails with the argument errors "Image too
    /// large" and "Image dimensions too large", and the format error "Image unreadable" when the
    /// picture's header cannot be decoded. The decoding runs off the event loop.
    QCoro::Task<std::shared_ptr<PickedFile>> prepareImageForBle(std::shared_ptr<PickedFile> file);

    /// Every picked file and voice note passes through here before it is copied; today it is unchanged.
    QCoro::Task<std::shared_ptr<PickedFile>> processFileForSending(std::shared_ptr<PickedFile> file);

    /// The ladder on encoded bytes, blocking: size and pixel limits from the header, the EXIF
    /// orientation applied, an animation left alone (no PNG), each side decoded straight at its size.
    static ImagePreparation prepareImageBytes(const QByteArray &bytes);

    /// The size a picture of `picture` (already oriented) is decoded at for the longer side `side`:
    /// never larger than the picture, never 0 on either side.
    static QSize targetSize(QSize picture, int side);

    /// "holiday.jpg" -> "holiday.png".
    static QString preparedName(const QString &name);
};

} // namespace zorim::app
