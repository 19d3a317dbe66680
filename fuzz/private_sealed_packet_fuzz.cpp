// Feeds hostile input to `PrivateSealedPacket::open` at each of its three layers, as a stranger on the
// mesh can: the first byte picks the layer, the rest is
//   0: the kind-9 frame itself, as it arrives;
//   1: the sealed plaintext (the signed packet map), sealed properly for this device's key;
//   2: the signed body (the inner map), signed by a known sender and sealed properly.
// Opening either gives a packet or refuses it with one of the library's errors; a packet it accepts
// carries exactly the payload of a body the known sender signed.
//
// With ZORIM_FUZZ_SEEDS set to a folder, the start writes one valid input per layer there.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "core/binary_codec.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "identity/mesh_identity.h"
#include "identity/peer_profile.h"
#include "mesh/private_sealed_packet.h"
#include "session/sealed_payload.h"

using namespace zorim;

namespace {

constexpr std::string_view kDiscovery = "d3c0ffee";

[[noreturn]] void fault(const char *what) {
    std::fprintf(stderr, "private sealed packet fault: %s\n", what);
    std::abort();
}

// Counts up from a fixed start: the same input always gives the same keys and nonces.
class CountingRandom : public crypto::RandomSource {
public:
    explicit CountingRandom(std::uint32_t start = 1) : _next(start) {}
    void fill(std::span<std::uint8_t> out) override {
        for (auto &byte : out)
            byte = static_cast<std::uint8_t>(_next++ * 131 + 7);
    }

private:
    std::uint32_t _next = 1;
};

std::shared_ptr<MeshIdentity> fixedIdentity(std::uint32_t start) {
    CountingRandom random(start);
    return MeshIdentity::create(random);
}

struct Parties {
    std::shared_ptr<MeshIdentity> own = fixedIdentity(1);
    std::shared_ptr<MeshIdentity> sender = fixedIdentity(101);
    PeerProfile ownProfile{own->id(), "Own", 0, "unspecified", own->publicKeys()};
    PeerProfile senderProfile{sender->id(), "Sender", 0, "unspecified", sender->publicKeys()};
};

const Parties &parties() {
    static const Parties p;
    return p;
}

// The frame that carries `plaintext` sealed for this device, written as every sealed map is.
Bytes sealedFrame(ByteView plaintext) {
    CountingRandom random;
    const auto sealed = SealedPayload::sealPrivate(parties().own->publicKeys(), plaintext, random);
    const Map map{{"data", base64Encode(sealed.data)}, {"key", base64Encode(sealed.key.view())}};
    return BinaryCodec::frame(BinaryCodec::kSealedPrivate, BinaryCodec::encodeMap(map));
}

// The signed packet map around `body`, signed by the known sender.
Bytes signedPacket(ByteView body) {
    Map packet;
    packet.append("body", Bytes(body.begin(), body.end()));
    packet.append("signature",
                  parties().sender->signBytes(concat({asBytes(PrivateSealedPacket::kSignedDomain), body})));
    return BinaryCodec::encodeMap(packet);
}

void open(ByteView frame, std::optional<Bytes> signedBody) {
    const Parties &p = parties();
    const PrivateSenderLookup lookup = [&p](const std::string &id) -> std::optional<PeerProfile> {
        if (id == p.senderProfile.id()) return p.senderProfile;
        return std::nullopt;
    };
    std::optional<PrivateSealedPacket::Opened> opened;
    try {
        opened.emplace(PrivateSealedPacket::open(lookup, *p.own, frame, p.ownProfile.id(), kDiscovery));
    } catch (const ZorimError &) {
        return; // refusing is always allowed, with one of the library's errors
    }
    // Accepted: only a body the known sender signed, and its own payload.
    if (opened->sender.id() != p.senderProfile.id()) fault("accepted from another sender");
    if (signedBody) {
        const Map inner = BinaryCodec::decodeMap(*signedBody);
        const Value *data = inner.find("data");
        if (data == nullptr || !data->isBytes() || data->asBytes() != opened->payload)
            fault("payload not the signed one");
    }
}

void writeSeeds(const std::string &folder) {
    const Parties &p = parties();
    const Bytes application = toBytes("hello over the mesh");
    const Bytes frame = PrivateSealedPacket::seal(*p.sender, application, p.ownProfile, p.senderProfile, kDiscovery);
    Map inner;
    inner.append("from", p.senderProfile.toJson());
    inner.append("to", p.ownProfile.id());
    inner.append("discovery", std::string(kDiscovery));
    inner.append("data", application);
    const Bytes body = BinaryCodec::encodeMap(inner);
    const std::pair<std::uint8_t, Bytes> seeds[] = {{0, frame}, {1, signedPacket(body)}, {2, body}};
    for (const auto &[layer, bytes] : seeds) {
        std::ofstream out(folder + "/layer" + std::to_string(layer), std::ios::binary);
        out.put(static_cast<char>(layer));
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *folder = std::getenv("ZORIM_FUZZ_SEEDS")) writeSeeds(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView input(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        open(input, std::nullopt);
        break;
    case 1:
        open(sealedFrame(input), std::nullopt);
        break;
    default:
        open(sealedFrame(signedPacket(input)), Bytes(input.begin(), input.end()));
        break;
    }
    return 0;
}
