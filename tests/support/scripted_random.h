#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "core/crypto.h"

namespace zorim::test {

/// Replays given chunks of bytes, one per request, so that a test can fix every key and nonce drawn.
class ScriptedRandom final : public crypto::RandomSource {
public:
    ScriptedRandom(std::initializer_list<Bytes> chunks) : _chunks(chunks) {}
    void fill(std::span<std::uint8_t> out) override {
        ASSERT_FALSE(_chunks.empty()) << "more random bytes drawn than scripted";
        ASSERT_EQ(_chunks.front().size(), out.size());
        std::copy(_chunks.front().begin(), _chunks.front().end(), out.begin());
        _chunks.pop_front();
    }
    bool exhausted() const { return _chunks.empty(); }

private:
    std::deque<Bytes> _chunks;
};

} // namespace zorim::test
