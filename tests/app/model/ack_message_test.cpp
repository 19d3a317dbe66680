/*
 * Tests AckMessage, an acknowledgement of a message with a type, a sender and receiver device, and
 * a time. create computes the signature, a lowercase SHA-256 hex over the joined fields. toJson
 * and fromJson move the message to and from JSON, and verifySignature recomputes the hash from the
 * fields it has read. Equality and toString leave the signature out.
 */
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/errors.h"
#include "model/ack_message.h"

using namespace zorim;
using namespace zorim::app;

namespace {

// The time carries microseconds, so truncation to milliseconds can be tested.
const TimePoint kTime = parseIso("2025-03-01T14:05:09.123456Z").time;

} // namespace

TEST(AckMessageTest, ChecksumCoversWholeMillisecondsOnly) {
    const auto ack = AckMessage::create(AckType::read, "b", "m1", "a", kTime);
    // Hashed text: the message id, the type name, the sender ("b", the second argument), the
    // receiver ("a") and the epoch time in whole milliseconds, joined with colons.
    EXPECT_EQ(ack.signature(), crypto::sha256Hex(std::string_view("m1:read:b:a:1740837909123")));
    EXPECT_TRUE(ack.verifySignature());
    // A fraction of .123456 s and one of .123 s both become 123 ms, so the signatures are equal.
    const auto truncated = AckMessage::create(AckType::read, "b", "m1", "a", parseIso("2025-03-01T14:05:09.123Z").time);
    EXPECT_EQ(truncated.signature(), ack.signature());
}

TEST(AckMessageTest, JsonFormRoundTripsAndVerifies) {
    const auto ack = AckMessage::create(AckType::delivered, "b", "m1", "a", kTime);
    const auto json = ack.toJson();
    std::vector<std::string> keys;
    for (const auto &[key, value] : json.items())
        keys.push_back(key);
    // The expected order is not alphabetical, so the JSON object must keep insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"originalMessageId", "ackType", "fromDeviceId", "toDeviceId", "timestamp",
                                              "signature"}));
    EXPECT_EQ(json["timestamp"], formatIsoLocal(kTime));
    const auto back = AckMessage::fromJson(json);
    EXPECT_TRUE(back.verifySignature());
    EXPECT_EQ(back.timestamp(), ack.timestamp());
}

// An unknown or missing ackType reads as delivered. A message created as delivered therefore still
// verifies.
TEST(AckMessageTest, UnknownTypeReadsAsDeliveredAndVerifiesOnlyAsSuch) {
    auto json = AckMessage::create(AckType::delivered, "b", "m1", "a", kTime).toJson();
    json["ackType"] = "seen";
    EXPECT_EQ(AckMessage::fromJson(json).ackType(), AckType::delivered);
    EXPECT_TRUE(AckMessage::fromJson(json).verifySignature());
    json.erase("ackType");
    EXPECT_TRUE(AckMessage::fromJson(json).verifySignature());

    auto readJson = AckMessage::create(AckType::read, "b", "m1", "a", kTime).toJson();
    // Type names match case-sensitively: "READ" reads as delivered, and the hash over "delivered"
    // cannot match one made over "read".
    readJson["ackType"] = "READ";
    EXPECT_FALSE(AckMessage::fromJson(readJson).verifySignature());
}

TEST(AckMessageTest, ChangedFieldsOrUpperCaseChecksumFail) {
    const auto ack = AckMessage::create(AckType::read, "b", "m1", "a", kTime);
    auto json = ack.toJson();
    auto upper = json;
    // Upper-casing the hex breaks verification, so the stored signature is compared exactly, with
    // no case folding.
    std::string sig = json["signature"];
    for (auto &c : sig)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper["signature"] = sig;
    EXPECT_FALSE(AckMessage::fromJson(upper).verifySignature());
    auto moved = json;
    moved["toDeviceId"] = "c";
    EXPECT_FALSE(AckMessage::fromJson(moved).verifySignature());
}

TEST(AckMessageTest, FromJsonRefusesMissingTextsAndBadTimes) {
    const auto base = AckMessage::create(AckType::read, "b", "m1", "a", kTime).toJson();
    const std::vector<std::pair<std::string, std::string>> missing = {
        {"originalMessageId", "Invalid acknowledgement field: originalMessageId"},
        {"fromDeviceId", "Invalid acknowledgement field: fromDeviceId"},
        {"toDeviceId", "Invalid acknowledgement field: toDeviceId"},
        {"timestamp", "Invalid acknowledgement field: timestamp"},
        {"signature", "Invalid acknowledgement field: signature"},
    };
    for (const auto &[key, error] : missing) {
        auto json = base;
        // A number where a string is expected is refused with the field's name. ackType is not
        // listed because it falls back to delivered.
        json[key] = 1;
        try {
            AckMessage::fromJson(json);
            ADD_FAILURE() << key;
        } catch (const FormatError &e) {
            EXPECT_EQ(e.what(), error);
        }
    }
    auto badTime = base;
    // A timestamp that cannot be parsed is also a FormatError.
    badTime["timestamp"] = "soon";
    EXPECT_THROW(AckMessage::fromJson(badTime), FormatError);
}

TEST(AckMessageTest, EqualityIgnoresTimeAndChecksum) {
    const auto a = AckMessage::create(AckType::read, "b", "m1", "a", kTime);
    // Two messages five seconds apart compare equal; a different type makes them unequal.
    const auto b = AckMessage::create(AckType::read, "b", "m1", "a", kTime + std::chrono::seconds(5));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, AckMessage::create(AckType::delivered, "b", "m1", "a", kTime));
    // The type is written as AckType.read, the time through formatIsoLocal, and the signature does
    // not appear.
    EXPECT_EQ(a.toString(), "AckMessage{originalMessageId: m1, ackType: AckType.read, fromDeviceId: b, "
                            "toDeviceId: a, timestamp: " +
                                formatIsoLocal(kTime) + "}");
}
