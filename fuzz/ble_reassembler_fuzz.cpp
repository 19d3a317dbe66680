// Feeds fragments from any radio in range to one link's reassembler. The input is a list of records:
// a control byte (low four bits: seconds to move the clock first, times four; bit 4: no expected
// session, as a peripheral link before its hello; else session 7 is expected), a two-byte length and
// that many fragment bytes. Only the reassembler's own errors may come out; every frame it yields is
// within the bounds of the link format, and its tables stay bounded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "core/errors.h"
#include "transport/ble/ble_reassembler.h"

using namespace zorim;

namespace {

[[noreturn]] void fault(const char *what) {
    std::fprintf(stderr, "BLE reassembly fault: %s\n", what);
    std::abort();
}

const std::set<std::string> kFormatErrors{"Empty BLE fragment",
                                          "Update required: incompatible BLE framing",
                                          "Invalid BLE fragment length",
                                          "Invalid BLE fragment header",
                                          "Conflicting BLE fragment",
                                          "Conflicting compact final fragment",
                                          "Conflicting BLE fragment bytes",
                                          "BLE frame too large"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    ManualClock clock;
    BleReassembler reassembler(clock);
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::uint8_t control = data[at];
        const std::size_t length =
            std::min<std::size_t>((std::size_t(data[at + 1]) << 8) | data[at + 2], size - at - 3);
        const ByteView fragment(data + at + 3, length);
        at += 3 + length;
        clock.advance(std::chrono::seconds(4 * (control & 0x0F)));
        const std::optional<std::uint32_t> expected = (control & 0x10) ? std::nullopt : std::optional<std::uint32_t>(7);
        try {
            std::optional<BleFrame> frame = reassembler.receive(fragment, expected);
            if (frame) {
                if (frame->bytes.empty() || frame->bytes.size() > 23552) fault("frame size out of bounds");
                if (frame->kind < 1 || frame->kind > 3) fault("frame kind out of bounds");
                if (frame->session == 0 || (expected && frame->session != *expected)) fault("frame of a wrong session");
                if (frame->elapsed < Micros(0) || frame->elapsed >= std::chrono::seconds(30)) fault("frame too old");
            }
        } catch (const FormatError &error) {
            if (!kFormatErrors.contains(error.what())) fault(error.what());
        } catch (const StateError &error) {
            if (std::string(error.what()) != "BLE reassembly limit") fault(error.what());
        }
        if (reassembler.pendingCount() > 8) fault("too many frames in progress");
        if (reassembler.completedCount() > 256) fault("too many completed frames");
    }
    return 0;
}
