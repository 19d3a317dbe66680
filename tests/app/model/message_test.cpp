/*
 * Exercises Message, the chat record built from MessageFields, and MessageEnvelope, the typed
 * wrapper sent over the wire. Most tests start from fields(), change a few values, and check
 * display-name defaults, generated unique ids, the exact key order of toJson, round trips through
 * fromJson, legacy key fallback, the FormatError text for each bad field, conversation ids,
 * copyWith with equality, and the text forms. The envelope tests check compact output, and check
 * that each malformed input gives a single error naming only the input length.
 */
#include <gtest/gtest.h>

#include "core/errors.h"
#include "model/message.h"

using namespace zorim;
using namespace zorim::app;

namespace {

// Lets fixtures write times as ISO text. The expected JSON later echoes these strings, so a
// six-digit fraction has to survive parsing and writing unchanged.
IsoDateTime at(const char *text) {
    return parseIso(text);
}

// Baseline message from device a2 (Ann) to b1 (Bob) that tests copy and alter. Neither uniqueId
// nor id is set, so Message generates the unique id itself.
MessageFields fields() {
    return MessageFields{.sent = true,
                         .toDeviceId = "b1",
                         .fromDeviceId = "a2",
                         .fromDisplayName = "Ann",
                         .toDisplayName = "Bob",
                         .message = "hello",
                         .dateTime = at("2025-03-01T14:05:09.120417"),
                         .status = MessageStatus::sent};
}

// Shape check for generated ids: exactly 64 lowercase hex digits, which is 32 bytes. Uppercase or
// any other character fails.
bool isLowerHex64(const std::string &s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

// Blank names are replaced when the message is built, not only when shown, so the legacy
// fromUsername and toUsername keys in the JSON carry the defaults too.
TEST(MessageTest, EmptyNamesBecomeDefaultsEverywhere) {
    auto f = fields();
    f.fromDisplayName = "";
    f.toDisplayName = "";
    const Message m(f);
    EXPECT_EQ(m.fromDisplayName(), "Unknown Sender");
    EXPECT_EQ(m.toDisplayName(), "Unknown Recipient");
    const auto json = m.toJson();
    EXPECT_EQ(json["fromDisplayName"], "Unknown Sender");
    EXPECT_EQ(json["fromUsername"], "Unknown Sender");
    EXPECT_EQ(json["toUsername"], "Unknown Recipient");
}

// Identical content and timestamp still give different ids, so the id cannot be derived from the
// fields alone.
TEST(MessageTest, GeneratedUniqueIdsDifferForSameContentAndTime) {
    const Message a(fields());
    const Message b(fields());
    EXPECT_TRUE(isLowerHex64(a.uniqueId()));
    EXPECT_TRUE(isLowerHex64(b.uniqueId()));
    EXPECT_NE(a.uniqueId(), b.uniqueId());
}

// Compares the whole dump string, which pins the key order and every default: false flags, zero
// retries, null optional fields and the text type. The legacy keys toId, toUsername, fromId and
// fromUsername come last as copies of the current values.
TEST(MessageTest, JsonFormHasAllKeysInOrder) {
    auto f = fields();
    f.uniqueId = "u1";
    f.id = 7;
    f.deliveredAt = at("2025-03-01T14:06:00.000Z");
    const Message m(f);
    EXPECT_EQ(m.toJson().dump(),
              R"({"sent":true,"toDeviceId":"b1","fromDeviceId":"a2","fromDisplayName":"Ann","toDisplayName":"Bob",)"
              R"("message":"hello","dateTime":"2025-03-01T14:05:09.120417","id":7,"isDelivered":false,)"
              R"("isRead":false,"retryCount":0,"messageHash":null,"status":"sent","uniqueId":"u1",)"
              R"("deliveredAt":"2025-03-01T14:06:00.000Z","readAt":null,"messageType":"text","fileName":null,)"
              R"("filePath":null,"fileSize":null,"filePayloadId":null,"toId":"b1","toUsername":"Bob",)"
              R"("fromId":"a2","fromUsername":"Ann"})");
}

// A time with no fraction is written with a three-digit .000 fraction, while the fixture time
// keeps all six digits.
TEST(MessageTest, WholeSecondsWriteThreeZeroDigits) {
    auto f = fields();
    f.dateTime = at("2025-03-01T09:30:00");
    EXPECT_EQ(Message(f).toJson()["dateTime"], "2025-03-01T09:30:00.000");
}

// Sets every optional field, including a negative filePayloadId and a readAt with a single
// fractional digit. The decoded message must match both as JSON and through operator==.
TEST(MessageTest, JsonRoundTripKeepsEveryField) {
    auto f = fields();
    f.messageType = MessageType::file;
    f.fileName = "a.png";
    f.filePath = "/x/a.png";
    f.fileSize = 12;
    f.filePayloadId = -5;
    f.id = 3;
    f.isDelivered = true;
    f.retryCount = 2;
    f.messageHash = "h";
    f.readAt = at("2025-03-01T14:07:00.5");
    const Message m(f);
    const auto back = Message::fromJson(m.toJson());
    EXPECT_EQ(back.toJson(), m.toJson());
    EXPECT_EQ(back, m);
}

// With only legacy keys present, they fill the current fields. Once current keys are added they
// take precedence, but a null current value counts as absent.
TEST(MessageTest, LegacyKeysReadLikeCurrentOnesAndCurrentWin) {
    auto legacy = OrderedJson::parse(
        R"({"sent":false,"toId":"b","fromId":"a","toUsername":"Bob","fromUsername":"Ann","dateTime":"2025-01-01T00:00:00.000","uniqueId":"u"})");
    const auto m = Message::fromJson(legacy);
    EXPECT_EQ(m.toDeviceId(), "b");
    EXPECT_EQ(m.fromDeviceId(), "a");
    EXPECT_EQ(m.toDisplayName(), "Bob");
    EXPECT_EQ(m.fromDisplayName(), "Ann");

    legacy["toDeviceId"] = "B";
    legacy["fromDeviceId"] = "A";
    legacy["toDisplayName"] = "Bobby";
    legacy["fromDisplayName"] = nullptr; // null falls back to the legacy key
    const auto both = Message::fromJson(legacy);
    EXPECT_EQ(both.toDeviceId(), "B");
    EXPECT_EQ(both.fromDeviceId(), "A");
    EXPECT_EQ(both.toDisplayName(), "Bobby");
    EXPECT_EQ(both.fromDisplayName(), "Ann");
}

// Unknown enum texts fall back to pending and text instead of failing. A null isDelivered reads as
// false, a missing retryCount as 0, and missing names as the default labels.
TEST(MessageTest, DefaultsForUnknownNamesAndMissingValues) {
    const auto json =
        OrderedJson::parse(R"({"sent":true,"toDeviceId":"b","fromDeviceId":"a","dateTime":"2025-01-01T00:00:00.000",)"
                           R"("status":"archived","messageType":"voice","isDelivered":null,"message":"hi"})");
    const auto a = Message::fromJson(json);
    const auto b = Message::fromJson(json);
    EXPECT_EQ(a.status(), MessageStatus::pending);
    EXPECT_EQ(a.messageType(), MessageType::text);
    EXPECT_FALSE(a.isDelivered());
    EXPECT_EQ(a.retryCount(), 0);
    EXPECT_EQ(a.fromDisplayName(), "Unknown Sender");
    EXPECT_EQ(a.toDisplayName(), "Unknown Recipient");
    EXPECT_TRUE(isLowerHex64(a.uniqueId()));
    EXPECT_NE(a.uniqueId(), b.uniqueId()); // no stored id: a new one at each read
}

// Each case changes a copy of a minimal valid object and expects the exact FormatError text. A
// missing recipient or author is reported under its legacy key (toId, fromId), while a present but
// mistyped one names the current key. Malformed dates give a generic message that does not name
// the field.
TEST(MessageTest, FromJsonRefusesMissingOrMistypedFields) {
    const auto base =
        OrderedJson::parse(R"({"sent":true,"toDeviceId":"b","fromDeviceId":"a","dateTime":"2025-01-01T00:00:00.000"})");
    struct Case {
        const char *name;
        std::function<void(OrderedJson &)> change;
        const char *error;
    };
    const std::vector<Case> cases = {
        {"sent missing", [](OrderedJson &j) { j.erase("sent"); }, "Invalid message field: sent"},
        {"sent as text", [](OrderedJson &j) { j["sent"] = "true"; }, "Invalid message field: sent"},
        {"no recipient", [](OrderedJson &j) { j.erase("toDeviceId"); }, "Invalid message field: toId"},
        {"recipient number", [](OrderedJson &j) { j["toDeviceId"] = 5; }, "Invalid message field: toDeviceId"},
        {"no author", [](OrderedJson &j) { j.erase("fromDeviceId"); }, "Invalid message field: fromId"},
        {"no time", [](OrderedJson &j) { j.erase("dateTime"); }, "Invalid message field: dateTime"},
        {"bad time", [](OrderedJson &j) { j["dateTime"] = "yesterday"; }, "Invalid date-time"},
        {"bad readAt", [](OrderedJson &j) { j["readAt"] = "2025-13-01T00:00"; }, "Invalid date-time"},
        {"id as double", [](OrderedJson &j) { j["id"] = 1.5; }, "Invalid message field: id"},
        {"retry as text", [](OrderedJson &j) { j["retryCount"] = "1"; }, "Invalid message field: retryCount"},
        {"message number", [](OrderedJson &j) { j["message"] = 1; }, "Invalid message field: message"},
    };
    for (const auto &c : cases) {
        auto json = base;
        c.change(json);
        try {
            Message::fromJson(json);
            // Reached only if the broken input was accepted.
            ADD_FAILURE() << c.name;
        } catch (const FormatError &e) {
            EXPECT_STREQ(e.what(), c.error) << c.name;
        }
    }
}

// The conversation id joins both device ids with @ in a fixed order, so a message and its reply
// share it. belongsToConversation accepts the two ids in either order.
TEST(MessageTest, ConversationIdIsTheSameBothWays) {
    const Message m(fields()); // a2 -> b1
    auto reply = fields();
    std::swap(reply.toDeviceId, reply.fromDeviceId);
    EXPECT_EQ(m.conversationId(), "a2@b1");
    EXPECT_EQ(Message(reply).conversationId(), "a2@b1");
    EXPECT_TRUE(m.belongsToConversation("b1", "a2"));
    EXPECT_FALSE(m.belongsToConversation("b1", "c3"));

    // UTF-16 order: U+FF5E sorts after a surrogate pair although its UTF-8 bytes sort first.
    auto wide = fields();
    wide.fromDeviceId = "\xEF\xBD\x9E";   // U+FF5E
    wide.toDeviceId = "\xF0\x9F\x98\x80"; // U+1F600
    EXPECT_EQ(Message(wide).conversationId(), "\xF0\x9F\x98\x80@\xEF\xBD\x9E");
}

// copyWith reads nullopt as leave unchanged, so it cannot clear an optional field. The hash agrees
// with equality, and id takes part in both, so a new id makes the copy unequal.
TEST(MessageTest, CopyWithNeverClearsAndKeepsIdentity) {
    auto f = fields();
    f.filePath = "/keep";
    const Message m(f);
    const auto copy = m.copyWith({.status = MessageStatus::delivered, .filePath = std::nullopt});
    EXPECT_EQ(copy.filePath(), "/keep");
    EXPECT_EQ(copy.uniqueId(), m.uniqueId());
    EXPECT_EQ(copy.status(), MessageStatus::delivered);
    // Equality ignores the status.
    EXPECT_EQ(copy, m);
    EXPECT_EQ(std::hash<Message>{}(copy), std::hash<Message>{}(m));
    EXPECT_NE(m.copyWith({.id = 9}), m);
}

// textForm puts the enum type name and a dot before the value. toString shows only a subset of
// fields and adds the derived conversation id.
TEST(MessageTest, TextForms) {
    EXPECT_EQ(textForm(MessageStatus::sent), "MessageStatus.sent");
    EXPECT_EQ(textForm(MessageType::file), "MessageType.file");
    auto f = fields();
    f.id = 4;
    EXPECT_EQ(Message(f).toString(), "Message{id: 4, sent: true, fromDisplayName: Ann, toDisplayName: Bob, "
                                     "message: hello, status: MessageStatus.sent, conversationId: a2@b1}");
}

TEST(MessageEnvelopeTest, WritesCompactUnescapedJson) {
    const MessageEnvelope env(MessageType::ping, OrderedJson{{"timestamp", "t"}, {"text", "grüß"}});
    EXPECT_EQ(env.toJson(), "{\"type\":\"ping\",\"payload\":{\"timestamp\":\"t\",\"text\":\"grüß\"}}");
    const auto back = MessageEnvelope::fromJson(env.toJson());
    EXPECT_EQ(back.type(), MessageType::ping);
    EXPECT_EQ(back.payload(), env.payload());
}

// Covers a non-object payload, an unknown type name, a numeric type, a non-object top level,
// truncated JSON and plain text. The error gives only the byte count, for example 12 bytes for the
// plain-text input, so the input itself never appears in the message.
TEST(MessageEnvelopeTest, AnyFailureIsOneMessageWithoutTheText) {
    const std::vector<std::string> inputs = {
        R"({"type":"chat","payload":[1,2]})",
        R"({"type":"sms","payload":{}})",
        R"({"type":3,"payload":{}})",
        R"(["chat"])",
        R"({"type":"chat","payload":{"message":)",
        "secret words",
    };
    for (const auto &input : inputs) {
        try {
            MessageEnvelope::fromJson(input);
            ADD_FAILURE() << input;
        } catch (const FormatError &e) {
            EXPECT_EQ(std::string(e.what()),
                      "Failed to decode MessageEnvelope: " + std::to_string(input.size()) + " bytes");
        }
    }
}
