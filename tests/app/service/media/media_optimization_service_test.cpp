/*
 * Runs MediaOptimizationService's image preparation over a table of inputs (files in memory, files
 * on disk and sparse zero files) and checks that each one comes back unchanged, comes back as a
 * PNG within kMaxPreparedBytes, or throws a ZorimError with a given message and type. Each case's
 * factory builds its input inside the fixture's temporary directory. The loop awaits
 * prepareImageForBle and, for cases that walk the size ladder, calls prepareImageBytes on the same
 * bytes to read the first size it decoded. Separate tests check that orientation is applied, check
 * targetSize and preparedName directly, and check that processFileForSending passes its file
 * through.
 */
#include "service/media/media_optimization_service.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <functional>

#include "app/app_services.h"
#include "core/errors.h"
#include "image_fixtures.h"
#include "await_task.h"

using namespace zorim;
using namespace zorim::app;

namespace {

/// How a case ends: the input back unchanged, a PNG of a size, or a failure with a message.
struct Outcome {
    // kind decides which other members count: pngSize only for png, and only when it is valid (the
    // default QSize is invalid, so the size goes unchecked); error only for failure.
    enum Kind { unchanged, png, failure } kind;
    QSize pngSize{};
    std::string error{};
};

struct ImageCase {
    const char *label;
    // Takes the directory path so disk files land in the fixture's temporary directory; a null
    // result stops the loop at its ASSERT_TRUE.
    std::function<std::shared_ptr<PickedFile>(const QString &dir)> file;
    Outcome outcome;
    // When set, compared with the front of prepareImageBytes(...).tried; left empty for cases
    // where the ladder never runs.
    std::optional<QSize> firstTried{}; // the first size decoded, when the ladder runs
};

std::shared_ptr<PickedFile> memoryFile(QByteArray bytes, const char *name) {
    return std::make_shared<NamedMemoryFile>(std::move(bytes), QString::fromUtf8(name));
}

std::shared_ptr<PickedFile> diskFile(const QString &dir, const QByteArray &bytes, const char *name) {
    const QString path = dir + "/" + name;
    QFile file(path);
    // Null when the file cannot be opened or the write comes up short, so a setup failure shows as
    // a failed assertion, not a wrong outcome.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return nullptr;
    return std::make_shared<NamedPathFile>(path, QString::fromUtf8(name));
}

/// A file of `length` zero bytes (sparse), which no decoder accepts.
std::shared_ptr<PickedFile> zeroFile(const QString &dir, qint64 length, const char *name) {
    const QString path = dir + "/" + name;
    QFile file(path);
    // Resizing a fresh file extends it with zeros without writing them, so the 32 MiB cases are
    // cheap to make.
    if (!file.open(QIODevice::WriteOnly) || !file.resize(length)) return nullptr;
    return std::make_shared<NamedPathFile>(path, QString::fromUtf8(name));
}

// A fresh service per test; services must stay declared before service, which is built from it.
class MediaOptimizationServiceTest : public ::testing::Test {
protected:
    AppServices services;
    MediaOptimizationService service{services};
    QTemporaryDir dir;

    /// The 4000 x 3000 photo, made once per process and only for the tests that use it.
    static const QByteArray &photo12mp() {
        // A function-local static, so the costly encode happens on first use only and is then
        // shared by every test in the process.
        static const QByteArray photo = test::photoJpeg({4000, 3000});
        return photo;
    }
};

TEST_F(MediaOptimizationServiceTest, SizeLadderTable) {
    // The photo must exceed the limit, or its cases would come back unchanged instead of reaching
    // the ladder.
    ASSERT_GT(photo12mp().size(), MediaOptimizationService::kMaxPreparedBytes);
    const QByteArray smallJpeg = test::photoJpeg({320, 240});
    const std::vector<ImageCase> cases{
        {"a 200 KiB picture is not re-encoded",
         [&](const QString &) { return memoryFile(test::padded(smallJpeg, 200 * 1024), "small.jpg"); },
         {Outcome::unchanged}},
        {"exactly 256 KiB is small enough, even when it is no picture",
         [&](const QString &d) { return zeroFile(d, 262144, "limit.bin"); },
         {Outcome::unchanged}},
        {"a 12 MP photo steps down from 1024 x 768",
         [&](const QString &d) { return diskFile(d, photo12mp(), "holiday.jpg"); },
         {Outcome::png, {}, {}},
         QSize(1024, 768)},
        {"a sideways-stored photo is turned upright before the sizes are compared",
         [&](const QString &d) { return diskFile(d, test::withExifOrientation(photo12mp(), 6), "phone.jpg"); },
         {Outcome::png, {}, {}},
         QSize(768, 1024)},
        {"7000 x 7000 (49000000 pixels) is accepted",
         [&](const QString &d) {
             return diskFile(d, test::largeGreyJpeg({7000, 7000}), "square.jpg");
         },
         {Outcome::png, {}, {}},
         QSize(1024, 1024)},
        {"8000 x 8000 is refused from its header",
         [&](const QString &) {
             // The header claims 8000 x 8000 while the pixels cannot decode, and padding to 300000
             // bytes puts the file over 256 KiB so the dimension check is reached.
             return memoryFile(test::padded(test::withClaimedSize(smallJpeg, {8000, 8000}), 300000), "huge.jpg");
         },
         {Outcome::failure, {}, "Image dimensions too large"}},
        {"33554432 bytes are read (and fail as no picture)",
         [&](const QString &d) { return zeroFile(d, 33554432, "max.bin"); },
         {Outcome::failure, {}, "Image unreadable"}},
        {"33554433 bytes fail before decoding",
         [&](const QString &d) { return zeroFile(d, 33554433, "over.bin"); },
         {Outcome::failure, {}, "Image too large"}},
        {"33554433 bytes in memory fail the same way",
         [&](const QString &) { return memoryFile(QByteArray(33554433, '\0'), "over.bin"); },
         {Outcome::failure, {}, "Image too large"}},
        {"an animation comes back unchanged",
         [&](const QString &) {
             // The animation is a large file, yet the expected outcome is that it is returned as
             // is.
             return memoryFile(test::animatedGif({360, 360}), "anim.gif");
         },
         {Outcome::unchanged}},
        {"a PNG still over 256 KiB at 192 comes back unchanged",
         [&](const QString &) {
             // Sixteen-bit noise needs 8 bytes a pixel (192 x 192 x 8 = 294912, over 262144), so
             // even the smallest step stays too big.
             return memoryFile(test::noisePng16({192, 192}), "noise.png");
         },
         {Outcome::unchanged},
         QSize(192, 192)},
        {"a 5000 x 2 strip keeps a height of 1",
         [&](const QString &) {
             // Padding pushes the small strip PNG over the limit so it gets re-encoded; 2 x 1024 /
             // 5000 is about 0.41, and the expected height of 1 means a side never drops to 0.
             return memoryFile(test::padded(test::encodeImage(test::photoLike({5000, 2}), "png"), 300000), "strip.png");
         },
         {Outcome::png, {1024, 1}, {}},
         QSize(1024, 1)},
        {"a 5000 x 10 strip gets a height of 2",
         [&](const QString &) {
             // 10 x 1024 / 5000 = 2.048, which gives a height of 2.
             return memoryFile(test::padded(test::encodeImage(test::photoLike({5000, 10}), "png"), 300000),
                               "strip.png");
         },
         {Outcome::png, {1024, 2}, {}},
         QSize(1024, 2)},
        {"bytes that are no picture fail",
         [&](const QString &) { return memoryFile(QByteArray(300000, 'x'), "text.jpg"); },
         {Outcome::failure, {}, "Image unreadable"}},
    };

    // Each case builds its input, awaits the preparation and then checks the outcome; a thrown
    // error ends the case early through continue.
    for (const ImageCase &c : cases) {
        SCOPED_TRACE(c.label);
        auto input = c.file(dir.path());
        ASSERT_TRUE(input);
        std::shared_ptr<PickedFile> result;
        try {
            result = test::awaitTask(service.prepareImageForBle(input));
        } catch (const ZorimError &error) {
            EXPECT_EQ(c.outcome.kind, Outcome::failure) << error.what();
            EXPECT_EQ(error.what(), c.outcome.error);
            // Two error types: FormatError only for "Image unreadable", and ArgumentError for
            // every other message.
            const bool formatError = dynamic_cast<const FormatError *>(&error) != nullptr;
            const bool argumentError = dynamic_cast<const ArgumentError *>(&error) != nullptr;
            EXPECT_EQ(formatError, c.outcome.error == "Image unreadable");
            EXPECT_EQ(argumentError, !formatError);
            continue;
        }
        // No exception was thrown, so a case that expected a failure fails here.
        ASSERT_NE(c.outcome.kind, Outcome::failure);
        if (c.outcome.kind == Outcome::unchanged) {
            // Unchanged means the very same shared pointer, not an equal copy.
            EXPECT_EQ(result, input);
        } else {
            ASSERT_NE(result, input);
            const QByteArray png = result->readAll();
            EXPECT_LE(png.size(), MediaOptimizationService::kMaxPreparedBytes);
            EXPECT_TRUE(png.startsWith("\x89PNG"));
            EXPECT_EQ(result->name(), MediaOptimizationService::preparedName(input->name()));
            // The prepared PNG lives in memory, so it has no path.
            EXPECT_EQ(result->path(), std::nullopt);
            if (c.outcome.pngSize.isValid()) {
                EXPECT_EQ(QImage::fromData(png).size(), c.outcome.pngSize);
            }
        }
        if (c.firstTried) {
            // Decodes the input again, separately from the awaited result, just to see the list of
            // sizes that were tried.
            const auto prepared = MediaOptimizationService::prepareImageBytes(input->readAll());
            ASSERT_FALSE(prepared.tried.empty());
            EXPECT_EQ(prepared.tried.front(), *c.firstTried);
        }
    }
}

TEST_F(MediaOptimizationServiceTest, PhotoIsNamedAfterItsInputAndTurnedUpright) {
    const auto landscape =
        test::awaitTask(service.prepareImageForBle(diskFile(dir.path(), photo12mp(), "holiday.jpg")));
    EXPECT_EQ(landscape->name(), "holiday.png");
    const QImage flat = QImage::fromData(landscape->readAll());
    ASSERT_FALSE(flat.isNull());
    // 4000 x 3000 steps to 1024 x 768, and 1024 x 3 equals 768 x 4.
    EXPECT_EQ(flat.width() * 3, flat.height() * 4); // the ladder keeps 4:3
    EXPECT_GT(qRed(flat.pixel(2, 2)), 200);         // the red corner stays top-left
    EXPECT_LT(qGreen(flat.pixel(2, 2)), 60);

    const auto sideways = test::awaitTask(
        service.prepareImageForBle(diskFile(dir.path(), test::withExifOrientation(photo12mp(), 6), "IMG_1.jpeg")));
    EXPECT_EQ(sideways->name(), "IMG_1.png");
    const QImage upright = QImage::fromData(sideways->readAll());
    ASSERT_FALSE(upright.isNull());
    // Orientation 6 turns the picture a quarter, so its width and height swap.
    EXPECT_EQ(upright.size(), flat.size().transposed());
    // Turned a quarter clockwise, the stored top-left corner shows at the top right.
    EXPECT_GT(qRed(upright.pixel(upright.width() - 3, 2)), 200);
    EXPECT_LT(qGreen(upright.pixel(upright.width() - 3, 2)), 60);
    // The top left of the turned picture comes from the stored bottom left, which is not the red
    // corner, so red minus green stays below 150.
    EXPECT_LT(qRed(upright.pixel(2, 2)) - qGreen(upright.pixel(2, 2)), 150);
}

TEST_F(MediaOptimizationServiceTest, TargetSizesAndNames) {
    struct Case {
        QSize picture;
        int side;
        QSize target;
    };
    // The longer side is capped at side and the ratio kept with rounding: 3000 x 4000 at 768 gives
    // 3000 x 768 / 4000 = 576, and 1000 x 333 at 768 gives 255.7, which rounds to 256. 300 x 200
    // is not enlarged, and a side never drops below 1.
    for (const Case &c : std::vector<Case>{{{4000, 3000}, 1024, {1024, 768}},
                                           {{3000, 4000}, 768, {576, 768}},
                                           {{5000, 2}, 1024, {1024, 1}},
                                           {{5000, 10}, 1024, {1024, 2}},
                                           {{2, 5000}, 192, {1, 192}},
                                           {{300, 200}, 1024, {300, 200}},
                                           {{1000, 333}, 768, {768, 256}}}) {
        EXPECT_EQ(MediaOptimizationService::targetSize(c.picture, c.side), c.target) << c.side;
    }
    // Only the last extension is replaced, and a name with none gets ".png" appended.
    EXPECT_EQ(MediaOptimizationService::preparedName("holiday.jpg"), "holiday.png");
    EXPECT_EQ(MediaOptimizationService::preparedName("my.trip.jpeg"), "my.trip.png");
    EXPECT_EQ(MediaOptimizationService::preparedName("noext"), "noext.png");
}

TEST_F(MediaOptimizationServiceTest, FilesForSendingPassThrough) {
    auto file = memoryFile("abc", "a.txt");
    // The same shared pointer comes back.
    EXPECT_EQ(test::awaitTask(service.processFileForSending(file)), file);
}

} // namespace
