#pragma once

// Pictures made on the fly for the image preparation tests and benchmark.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QRandomGenerator>
#include <QSize>
#include <cstdint>

namespace zorim::test {

inline QByteArray encodeImage(const QImage &image, const char *format, int quality = -1) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    writer.write(image);
    return bytes;
}

/// A photo-like picture: gradients and coloured blocks with some grain, so it compresses like a photo
/// (a 4000 x 3000 JPEG is a few MB) and its PNG fits only at the smaller sides. The top-left 10%
/// corner is pure red, to tell where it ends up.
inline QImage photoLike(QSize size, quint32 seed = 1) {
    QImage image(size, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const int grain = static_cast<int>(random.bounded(24));
            line[x] = qRgb((x * 255 / size.width() + grain) & 0xff, (y * 255 / size.height() + grain) & 0xff,
                           ((x + y) / 7 + grain) & 0xff);
        }
    }
    QPainter painter(&image);
    for (int i = 0; i < 40; ++i) {
        const int w = size.width() / 8, h = size.height() / 8;
        painter.fillRect(static_cast<int>(random.bounded(size.width() - w)),
                         static_cast<int>(random.bounded(size.height() - h)), w, h,
                         QColor::fromHsv(static_cast<int>(random.bounded(360)), 120, 200));
    }
    painter.fillRect(0, 0, size.width() / 10, size.height() / 10, Qt::red);
    painter.end();
    return image;
}

inline QByteArray photoJpeg(QSize size, quint32 seed = 1) {
    return encodeImage(photoLike(size, seed), "jpeg", 85);
}

/// A big grey picture that is cheap to make: stripes and one noisy block (so the file is over 256 KiB).
inline QByteArray largeGreyJpeg(QSize size) {
    QImage image(size, QImage::Format_Grayscale8);
    for (int y = 0; y < size.height(); ++y)
        memset(image.scanLine(y), (y * 7) & 0xff, size.width());
    QRandomGenerator random(7);
    for (int y = 0; y < 700; ++y) {
        uchar *line = image.scanLine(y);
        for (int x = 0; x < 700; ++x)
            line[x] = static_cast<uchar>(random.bounded(256));
    }
    return encodeImage(image, "jpeg", 90);
}

/// `jpeg` with an EXIF block whose orientation tag is `orientation` (6: turn 90 degrees clockwise to show).
inline QByteArray withExifOrientation(const QByteArray &jpeg, std::uint16_t orientation) {
    QByteArray tiff;
    tiff.append("II*\0", 4);                            // little-endian TIFF
    tiff.append("\x08\0\0\0", 4);                       // first IFD at offset 8
    tiff.append("\x01\0", 2);                           // one entry
    tiff.append("\x12\x01\x03\0\x01\0\0\0", 8);         // Orientation, SHORT, count 1
    tiff.append(static_cast<char>(orientation & 0xff)); // value, padded to 4 bytes
    tiff.append(static_cast<char>(orientation >> 8));
    tiff.append("\0\0", 2);
    tiff.append("\0\0\0\0", 4); // no next IFD
    QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    const int length = static_cast<int>(payload.size()) + 2;
    QByteArray segment("\xFF\xE1", 2);
    segment.append(static_cast<char>(length >> 8));
    segment.append(static_cast<char>(length & 0xff));
    segment.append(payload);
    return jpeg.left(2) + segment + jpeg.mid(2); // right after the start-of-image marker
}

/// `jpeg` with the size in its frame header replaced: readers see `size`, and no pixel can be decoded.
inline QByteArray withClaimedSize(QByteArray jpeg, QSize size) {
    for (qsizetype i = 2; i + 9 < jpeg.size(); ++i) {
        const auto marker = static_cast<uchar>(jpeg[i + 1]);
        if (static_cast<uchar>(jpeg[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
            jpeg[i + 5] = static_cast<char>(size.height() >> 8);
            jpeg[i + 6] = static_cast<char>(size.height() & 0xff);
            jpeg[i + 7] = static_cast<char>(size.width() >> 8);
            jpeg[i + 8] = static_cast<char>(size.width() & 0xff);
            break;
        }
    }
    return jpeg;
}

/// Readers stop at the end of the picture, so trailing bytes only make the file longer.
inline QByteArray padded(QByteArray bytes, qsizetype length) {
    if (bytes.size() < length) bytes.append(QByteArray(length - bytes.size(), '\0'));
    return bytes;
}

/// A 16-bit RGBA noise PNG: it cannot be made smaller than 8 bytes a pixel.
inline QByteArray noisePng16(QSize size) {
    QImage image(size, QImage::Format_RGBA64);
    QRandomGenerator random(3);
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<quint16 *>(image.scanLine(y));
        for (int i = 0; i < size.width() * 4; ++i)
            line[i] = static_cast<quint16>(random.generate());
    }
    return encodeImage(image, "png");
}

/// An animated GIF of two noise frames, written without compression (a clear code every 100 codes keeps
/// the codes 9 bits wide), so it is large.
inline QByteArray animatedGif(QSize size, int frames = 2) {
    auto le16 = [](QByteArray &out, int v) {
        out.append(static_cast<char>(v & 0xff));
        out.append(static_cast<char>((v >> 8) & 0xff));
    };
    QByteArray gif("GIF89a");
    le16(gif, size.width());
    le16(gif, size.height());
    gif.append("\xF7\0\0", 3); // global table of 256 colours
    for (int i = 0; i < 256; ++i) {
        gif.append(static_cast<char>(i));
        gif.append(static_cast<char>(255 - i));
        gif.append(static_cast<char>((i * 3) & 0xff));
    }
    gif.append("\x21\xFF\x0BNETSCAPE2.0\x03\x01\0\0\0", 19);
    QRandomGenerator random(5);
    for (int f = 0; f < frames; ++f) {
        gif.append("\x21\xF9\x04\0\x0A\0\0\0", 8); // 100 ms per frame
        gif.append('\x2C');
        le16(gif, 0);
        le16(gif, 0);
        le16(gif, size.width());
        le16(gif, size.height());
        gif.append('\0');
        gif.append('\x08');
        QByteArray data;
        quint32 bits = 0;
        int bitCount = 0;
        auto put = [&](int code) {
            bits |= static_cast<quint32>(code) << bitCount;
            bitCount += 9;
            while (bitCount >= 8) {
                data.append(static_cast<char>(bits & 0xff));
                bits >>= 8;
                bitCount -= 8;
            }
        };
        const int pixels = size.width() * size.height();
        for (int p = 0; p < pixels; ++p) {
            if (p % 100 == 0) put(256);
            put(static_cast<int>(random.bounded(256)));
        }
        put(257);
        if (bitCount > 0) data.append(static_cast<char>(bits & 0xff));
        for (qsizetype at = 0; at < data.size(); at += 255) {
            const QByteArray block = data.mid(at, 255);
            gif.append(static_cast<char>(block.size()));
            gif.append(block);
        }
        gif.append('\0');
    }
    gif.append('\x3B');
    return gif;
}

} // namespace zorim::test
