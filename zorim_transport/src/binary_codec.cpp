/*
 * Defines `BinaryCodec` bodies in which only `isBinary` does work; `frame`, `parse`, `encodeMap`
 * and `decodeMap` throw `StateError` when called.
 */
#include "binary_codec.h"

namespace zorim {

// Placeholder bodies until the canonical codec lands.
Bytes BinaryCodec::frame(int, ByteView) { throw StateError("Not implemented"); }
// A two-byte input of the magic alone returns true; no other header field is checked.
bool BinaryCodec::isBinary(ByteView bytes) { return bytes.size() >= 2 && bytes[0] == 'Z' && bytes[1] == 'T'; }
BinaryCodec::Parsed BinaryCodec::parse(ByteView) { throw StateError("Not implemented"); }
Bytes BinaryCodec::encodeMap(const Map &) { throw StateError("Not implemented"); }
Map BinaryCodec::decodeMap(ByteView) { throw StateError("Not implemented"); }

} // namespace zorim
