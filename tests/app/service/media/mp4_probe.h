/*
 * Walks an MPEG-4 file's box tree in memory to read its audio track's sample entry, decoder
 * configuration, duration and coded size. probeMp4Audio starts walk at the root. walk recurses
 * into plain container boxes, gives each trak its own Mp4Audio and handler flag, and copies that
 * result out only when the track's hdlr says "soun", so the last audio track found wins. Leaf
 * boxes (mdhd, stsd with its esds descriptors, stsz) are read at fixed offsets inside them. A file
 * whose boxes yield no sample entry gives nullopt.
 */
#pragma once

// Reads what the recorder tests check from an MPEG-4 audio file's boxes: the codec, sample rate,
// channels, duration and the size of the coded audio.

#include <QByteArray>
#include <cstdint>
#include <optional>
#include <string>

namespace zorim::test {

// Any member whose box or descriptor is not found keeps its default of 0 or empty.
struct Mp4Audio {
    std::string sampleEntry; // "mp4a" for MPEG-4 audio
    int objectType = 0;      // esds object type indication, 0x40 = MPEG-4 audio
    int audioObjectType = 0; // from the decoder config, 2 = AAC-LC
    int channels = 0;
    int sampleRate = 0;
    std::int64_t durationMs = 0;     // of the audio track
    std::int64_t codedBytes = 0;     // sum of the sample sizes
    std::int64_t averageBitRate = 0; // as the file states it (0 when not stated)
};

namespace mp4detail {

// Big-endian, most significant byte first: 00 00 01 00 gives 256.
inline std::uint32_t be32(const QByteArray &b, qsizetype at) {
    return (static_cast<std::uint32_t>(static_cast<uchar>(b[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<uchar>(b[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<uchar>(b[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<uchar>(b[at + 3]));
}
// The high four bytes come first, shifted up 32 bits.
inline std::uint64_t be64(const QByteArray &b, qsizetype at) {
    return (static_cast<std::uint64_t>(be32(b, at)) << 32) | be32(b, at + 4);
}
// Two bytes big-endian, returned as an int.
inline int be16(const QByteArray &b, qsizetype at) {
    return (static_cast<uchar>(b[at]) << 8) | static_cast<uchar>(b[at + 1]);
}

/// Reads an MPEG-4 descriptor header at `at`: tag and length; moves `at` past it.
inline bool descriptor(const QByteArray &b, qsizetype &at, qsizetype end, int &tag, qsizetype &length) {
    // The length takes 7 bits from each byte for up to four bytes, and a set high bit means
    // another byte follows: 0x80 0x80 0x80 0x22 gives 34. On success at points to the content, and
    // false means the content would run past end.
    if (at >= end) return false;
    tag = static_cast<uchar>(b[at++]);
    length = 0;
    for (int i = 0; i < 4 && at < end; ++i) {
        const auto byte = static_cast<uchar>(b[at++]);
        length = (length << 7) | (byte & 0x7f);
        if ((byte & 0x80) == 0) break;
    }
    return at + length <= end;
}

inline void readEsds(const QByteArray &b, qsizetype at, qsizetype end, Mp4Audio &out) {
    // esds is a full box, so its 4 bytes of version and flags come before the descriptors.
    at += 4; // version and flags
    int tag = 0;
    qsizetype length = 0;
    // Tag 3 is the ES descriptor. After its 2-byte ID comes a flags byte: 0x80 adds a 2-byte
    // dependency ID, 0x40 adds a URL with its length byte, and 0x20 adds a 2-byte OCR ID.
    if (!descriptor(b, at, end, tag, length) || tag != 3) return;
    const int flags = static_cast<uchar>(b[at + 2]);
    at += 3;
    if (flags & 0x80) at += 2;
    if (flags & 0x40) at += 1 + static_cast<uchar>(b[at]);
    if (flags & 0x20) at += 2;
    // Tag 4 is the decoder config: the object type byte, then 4 bytes of stream type and buffer
    // size, 4 of max bitrate, and the average bitrate at offset 9, for 13 bytes in all.
    if (!descriptor(b, at, end, tag, length) || tag != 4) return;
    out.objectType = static_cast<uchar>(b[at]);
    out.averageBitRate = be32(b, at + 9);
    at += 13;
    // Tag 5 holds the audio specific config, whose top 5 bits are the audio object type: a first
    // byte of 0x12 gives 2.
    if (!descriptor(b, at, end, tag, length) || tag != 5 || length < 1) return;
    out.audioObjectType = static_cast<uchar>(b[at]) >> 3;
}

// audioTrack is set by whatever hdlr lies in [at, end); trak passes a fresh flag so one track's
// handler cannot mark another.
inline void walk(const QByteArray &b, qsizetype at, qsizetype end, Mp4Audio &out, bool &audioTrack) {
    while (at + 8 <= end) {
        std::uint64_t size = be32(b, at);
        const QByteArray type = b.mid(at + 4, 4);
        qsizetype header = 8;
        // A size of 1 means a 64-bit size follows the type, and a size of 0 means the box runs to
        // end.
        if (size == 1) {
            size = be64(b, at + 8);
            header = 16;
        } else if (size == 0) {
            size = static_cast<std::uint64_t>(end - at);
        }
        // A size smaller than its header, or one running past end, stops this level; the boxes
        // after it are not read.
        if (size < static_cast<std::uint64_t>(header) || at + static_cast<qsizetype>(size) > end) return;
        const qsizetype body = at + header;
        const qsizetype boxEnd = at + static_cast<qsizetype>(size);
        // Plain containers pass the same out and flag straight through.
        if (type == "moov" || type == "mdia" || type == "minf" || type == "stbl") {
            walk(b, body, boxEnd, out, audioTrack);
        } else if (type == "trak") {
            // A separate Mp4Audio per track keeps a video track's stsd and stsz from mixing into
            // the audio result.
            bool isAudio = false;
            Mp4Audio track;
            walk(b, body, boxEnd, track, isAudio);
            if (isAudio) out = track;
        } else if (type == "hdlr") {
            // After 4 bytes of version and flags and 4 of pre_defined comes the handler type.
            audioTrack = b.mid(body + 8, 4) == "soun";
        } else if (type == "mdhd") {
            const int version = static_cast<uchar>(b[body]);
            // Version 1 has 64-bit times, so timescale moves to offset 20 and the 64-bit duration
            // to 24. For example, 96000 at a timescale of 48000 gives 2000 ms. A zero timescale
            // leaves durationMs at 0.
            const std::uint32_t timescale = version == 1 ? be32(b, body + 20) : be32(b, body + 12);
            const std::uint64_t duration = version == 1 ? be64(b, body + 24) : be32(b, body + 16);
            if (timescale) out.durationMs = static_cast<std::int64_t>(duration * 1000 / timescale);
        } else if (type == "stsd") {
            // Skips version, flags and the entry count; only the first sample entry is read.
            const qsizetype entry = body + 8;
            out.sampleEntry = b.mid(entry + 4, 4).toStdString();
            // In the audio sample entry, past its 8-byte header, the channel count sits at 16 and
            // the 16.16 fixed-point sample rate at 24, so the shift by 16 leaves whole Hz; child
            // boxes start at 28.
            out.channels = be16(b, entry + 8 + 16);
            out.sampleRate = static_cast<int>(be32(b, entry + 8 + 24) >> 16);
            const qsizetype entryEnd = entry + be32(b, entry);
            for (qsizetype child = entry + 8 + 28; child + 8 <= entryEnd;) {
                const qsizetype childSize = be32(b, child);
                // A child size under 8 would never advance the loop, so it ends the scan.
                if (childSize < 8) break;
                if (b.mid(child + 4, 4) == "esds") readEsds(b, child + 8, child + childSize, out);
                child += childSize;
            }
        } else if (type == "stsz") {
            const std::uint32_t fixed = be32(b, body + 4);
            const std::uint32_t count = be32(b, body + 8);
            // A nonzero fixed size means every sample has that size; otherwise the per-sample
            // table is summed up to the box end.
            if (fixed) {
                out.codedBytes = static_cast<std::int64_t>(fixed) * count;
            } else {
                for (std::uint32_t i = 0; i < count && body + 12 + 4 * (i + 1) <= boxEnd; ++i) {
                    out.codedBytes += be32(b, body + 12 + 4 * i);
                }
            }
        }
        // Moves on to the next sibling box.
        at = boxEnd;
    }
}

} // namespace mp4detail

/// The audio track of an MPEG-4 file, or none when the file has none.
inline std::optional<Mp4Audio> probeMp4Audio(const QByteArray &file) {
    Mp4Audio out;
    bool audio = false;
    mp4detail::walk(file, 0, file.size(), out, audio);
    // The sample entry is the only member that decides whether an audio track was found.
    if (out.sampleEntry.empty()) return std::nullopt;
    return out;
}

} // namespace zorim::test
