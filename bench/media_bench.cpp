/*
 * Times the media service's full path from a 12 MP JPEG to a PNG within its size limit, against a
 * bare decode and PNG encode at each size the service tried. A static photo is generated once and
 * shared by both benchmarks. The service's result reports the sizes it tried and whether a PNG
 * fitted, and the raw run reuses those sizes.
 */
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>

#include "../tests/app/service/media/image_fixtures.h"
#include "service/media/media_optimization_service.h"

using zorim::app::MediaOptimizationService;

namespace {

const QByteArray &photo12mp() {
    // 4000 × 3000 pixels is 12 megapixels; the static keeps a single copy for both benchmarks.
    static const QByteArray photo = zorim::test::photoJpeg({4000, 3000});
    return photo;
}

} // namespace

// A 12 MP phone photo to a PNG of at most 256 KiB, through the whole ladder.
static void BM_PrepareImage12MP(benchmark::State &state) {
    const QByteArray &photo = photo12mp();
    std::size_t steps = 0;
    for (auto _ : state) {
        auto prepared = MediaOptimizationService::prepareImageBytes(photo);
        if (!prepared.png) state.SkipWithError("no side fitted");
        // Records how many sizes the last call tried.
        steps = prepared.tried.size();
        benchmark::DoNotOptimize(prepared);
    }
    state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_PrepareImage12MP)->Unit(benchmark::kMillisecond);

// The floor: one scaled decode and one PNG encode at each size the service tried, nothing else.
static void BM_RawScaledDecodeEncode(benchmark::State &state) {
    const QByteArray &photo = photo12mp();
    // One untimed call supplies the sizes, so the raw run repeats the same steps.
    const auto sizes = MediaOptimizationService::prepareImageBytes(photo).tried;
    for (auto _ : state) {
        for (const QSize &size : sizes) {
            QBuffer input;
            input.setData(photo);
            input.open(QIODevice::ReadOnly);
            QImageReader reader(&input);
            // The reader decodes straight to the target size instead of decoding at full size and
            // scaling.
            reader.setScaledSize(size);
            const QImage image = reader.read();
            QByteArray png;
            QBuffer output(&png);
            output.open(QIODevice::WriteOnly);
            QImageWriter writer(&output, "png");
            writer.write(image);
            benchmark::DoNotOptimize(png);
        }
    }
    state.counters["steps"] = static_cast<double>(sizes.size());
}
BENCHMARK(BM_RawScaledDecodeEncode)->Unit(benchmark::kMillisecond);
