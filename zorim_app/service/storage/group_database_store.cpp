#include "group_database_store.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "core/encoding.h"
#include "core/iso_time.h"
#include "core/log.h"
#include "core/value_json.h"
#include "database_service.h"
#include "feature_store.h"
#include "groups/private_group.h"
#include "groups/private_group_engine.h"
#include "identity/mesh_identity.h"

namespace zorim::app {
namespace {

constexpr std::string_view kMessagePrefix = "message|";
// Beyond this (the range of a JavaScript date) a time cannot be shown and would overflow microseconds.
constexpr std::int64_t kMaxDisplayMillis = 8'640'000'000'000'000;
constexpr std::size_t kFallbackIdBytes = 18;

std::string groupNamespace() {
    return std::string(FeatureStore::kPrivateGroups);
}

/// Where a "message|" record lives.
struct MessagePlace {
    std::string conversationId;
    std::string uniqueId;
    std::string messageId;
};

MessagePlace messagePlace(std::string_view key) {
    // Group ids hold no "|"; the message id is everything after the second one.
    const std::string_view rest = key.substr(kMessagePrefix.size());
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos) throw FormatError("Invalid group record");
    const std::string groupId(rest.substr(0, bar));
    std::string messageId(rest.substr(bar + 1));
    const std::string conversationId = std::string(GroupDatabaseStore::kConversationPrefix) + groupId;
    return {conversationId, conversationId + ":" + messageId, std::move(messageId)};
}

/// A group message row, derived from its record before any statement runs.
struct MessageRow {
    MessagePlace place;
    std::int64_t sent = 0;
    std::string toDisplayName;
    std::string fromDeviceId;
    std::string fromDisplayName;
    std::optional<std::string> message;
    std::string dateTime;
    std::int64_t isDelivered = 0;
    std::int64_t isRead = 0;
    std::string status;
    std::string groupData;
};

const std::string *optionalText(const Map &map, std::string_view key) {
    const Value *value = map.find(key);
    return value == nullptr ? nullptr : &value->asText();
}

MessageRow messageRow(std::string_view key, std::string text, const std::string &localId) {
    const Map map = parseJsonObject(text);
    MessageRow row;
    row.place = messagePlace(key);
    const std::string &author = map.at("author").asText();
    const std::int64_t time = map.at("time").asInt();
    static const Map kNoStatus;
    const Value *statusValue = map.find("status");
    const Map &statuses = statusValue == nullptr ? kNoStatus : statusValue->asMap();
    const std::string *groupName = optionalText(map, "groupName");
    const std::string *authorName = optionalText(map, "authorName");
    const std::string *messageText = optionalText(map, "text");

    const auto all = [&statuses](auto pred) {
        return !statuses.empty() && std::ranges::all_of(statuses, [&pred](const Map::Entry &e) {
            return e.second.isText() && pred(e.second.asText());
        });
    };
    const bool own = author == localId;
    bool read = false;
    bool delivered = true;
    if (own) {
        read = all([](const std::string &s) { return s == "read"; });
        delivered = all([](const std::string &s) { return s == "delivered" || s == "read"; });
    } else if (const Value *flag = map.find("read")) {
        read = flag->ifBool() && *flag->ifBool();
    }
    const bool failed = std::ranges::any_of(
        statuses, [](const Map::Entry &e) { return e.second.isText() && e.second.asText() == "failed"; });

    row.sent = own ? 1 : 0;
    row.toDisplayName =
        groupName ? *groupName : row.place.conversationId.substr(GroupDatabaseStore::kConversationPrefix.size());
    row.fromDeviceId = author;
    row.fromDisplayName = authorName ? *authorName : author;
    if (messageText) row.message = *messageText;
    row.dateTime = formatIsoLocal(fromEpochMillis(std::clamp(time, -kMaxDisplayMillis, kMaxDisplayMillis)));
    row.isDelivered = delivered ? 1 : 0;
    row.isRead = read ? 1 : 0;
    row.status = read ? "read" : delivered ? "delivered" : failed ? "failed" : "pending";
    row.groupData = std::move(text);
    return row;
}

/// One statement group of a commit, prepared on the event loop.
struct FeatureDelete {
    std::string id;
};
struct MessageDelete {
    MessagePlace place;
};
struct FeatureWrite {
    std::string id;
    std::string data;
};
/// The original text of a legacy state record, kept apart from the engine's records before the record goes.
struct LegacyBackup {
    std::string data;
};
using Write = std::variant<FeatureDelete, MessageDelete, FeatureWrite, MessageRow, LegacyBackup>;

// The rows of one group message: its conversation and the "id" of its group data, which is how `load` names
// a row; malformed group data matches nothing. The store gives such a row its plain unique id or that id,
// "#" and a suffix, so the unique index narrows the search to those two shapes.
constexpr const char *kSameMessage = "(uniqueId = ? OR (uniqueId >= ? AND uniqueId < ?)) AND conversationId = ? "
                                     "AND CASE WHEN json_valid(groupData) THEN json_extract(groupData, '$.id') END = ?";

std::vector<SqlValue> sameMessageValues(const MessagePlace &p) {
    // Every id that starts with the plain id and "#": "$" is the character after "#".
    return {p.uniqueId, p.uniqueId + "#", p.uniqueId + "$", p.conversationId, p.messageId};
}

constexpr const char *kRowColumns = "sent = ?, toDeviceId = ?, toDisplayName = ?, fromDeviceId = ?, "
                                    "fromDisplayName = ?, message = ?, dateTime = ?, isDelivered = ?, isRead = ?, "
                                    "status = ?, createdAt = ?, updatedAt = ?, messageType = ?, conversationId = ?, "
                                    "groupData = ?";

std::vector<SqlValue> rowValues(const MessageRow &row, const std::string &now) {
    return {row.sent,
            row.place.conversationId,
            row.toDisplayName,
            row.fromDeviceId,
            row.fromDisplayName,
            sqlOptional(row.message),
            row.dateTime,
            row.isDelivered,
            row.isRead,
            row.status,
            row.dateTime,
            now,
            std::string("text"),
            row.place.conversationId,
            row.groupData};
}

struct Applier {
    SqliteConnection &c;
    std::int64_t updatedMillis;
    std::string now;
    crypto::RandomSource &random;

    void operator()(const FeatureDelete &d) {
        c.run("DELETE FROM feature_records WHERE namespace = ? AND id = ?", {groupNamespace(), d.id});
    }
    void operator()(const MessageDelete &d) {
        c.run(std::string("DELETE FROM messages WHERE ") + kSameMessage, sameMessageValues(d.place));
    }
    void operator()(const FeatureWrite &w) {
        // Replaced in place: the row keeps its position, so a load gives the records in first-written order
        // (the order of the engine's queue).
        c.run("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?, ?, ?, ?) "
              "ON CONFLICT(namespace, id) DO UPDATE SET data = excluded.data, updated = excluded.updated",
              {groupNamespace(), w.id, w.data, updatedMillis});
    }
    void operator()(const LegacyBackup &b) {
        c.run("INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) VALUES (?, ?, ?, ?)",
              {std::string(GroupDatabaseStore::kLegacyBackupNamespace),
               std::string(GroupDatabaseStore::kLegacyBackupId), b.data, updatedMillis});
    }
    void operator()(const MessageRow &row) {
        const auto &p = row.place;
        // The row of this message wherever it lies: a row under the "#" id stays its row after the private
        // message that held the plain id is gone, so a write never leaves a second row for one message.
        std::vector<std::int64_t> existing;
        {
            auto statement = c.query(std::string("SELECT id FROM messages WHERE ") + kSameMessage + " ORDER BY id",
                                     sameMessageValues(p));
            while (statement->step())
                existing.push_back(statement->integer(0));
        }
        if (!existing.empty()) {
            auto values = rowValues(row, now);
            values.emplace_back(existing.front());
            c.run(std::string("UPDATE messages SET ") + kRowColumns + " WHERE id = ?", values);
            // Earlier builds could leave a second row for one message; the oldest one stays.
            for (auto id = std::next(existing.begin()); id != existing.end(); ++id)
                c.run("DELETE FROM messages WHERE id = ?", {*id});
            return;
        }
        std::string uniqueId = p.uniqueId;
        bool taken = false;
        {
            auto holder = c.query("SELECT 1 FROM messages WHERE uniqueId = ? LIMIT 1", {uniqueId});
            taken = holder->step();
        }
        if (taken) {
            // Another row holds the id (a peer can give a private message any id): this row lives under an id
            // nobody can foresee and is found by its group data.
            uniqueId += "#" + base64UrlEncode(random.bytes(kFallbackIdBytes));
        }
        auto insert = rowValues(row, now);
        insert.push_back(uniqueId);
        c.run("INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, message, "
              "dateTime, isDelivered, isRead, status, createdAt, updatedAt, messageType, conversationId, groupData, "
              "uniqueId) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              insert);
    }
};

struct StoredRows {
    GroupRecords features;
    struct Message {
        std::int64_t rowId = 0;
        std::string conversationId;
        std::string groupData;
    };
    std::vector<Message> messages;
};

StoredRows readRows(SqliteConnection &c) {
    StoredRows rows;
    {
        auto statement =
            c.query("SELECT id, data FROM feature_records WHERE namespace = ? ORDER BY rowid ASC", {groupNamespace()});
        while (statement->step())
            rows.features.emplace_back(statement->text(0), statement->text(1));
    }
    auto statement = c.query("SELECT id, conversationId, groupData FROM messages "
                             "WHERE conversationId IS NOT NULL AND groupData IS NOT NULL ORDER BY dateTime ASC, id ASC",
                             {});
    while (statement->step())
        rows.messages.push_back({statement->integer(0), statement->text(1), statement->text(2)});
    return rows;
}

/// The record key of a group message row, or nothing when the row cannot be named by one that a commit would
/// find it by again.
std::optional<std::string> messageKey(const std::string &conversationId, const std::string &groupData) {
    if (!conversationId.starts_with(GroupDatabaseStore::kConversationPrefix)) return std::nullopt;
    const std::string_view groupId =
        std::string_view(conversationId).substr(GroupDatabaseStore::kConversationPrefix.size());
    if (groupId.find('|') != std::string_view::npos) return std::nullopt;
    try {
        const Map message = parseJsonObject(groupData);
        const Value *id = message.find("id");
        if (id == nullptr || !id->isText()) return std::nullopt;
        return std::string(kMessagePrefix) + std::string(groupId) + "|" + id->asText();
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

GroupDatabaseStore::GroupDatabaseStore(DatabaseService &databaseService, LocalId localId,
                                       std::function<TimePoint()> now, crypto::RandomSource &random)
    : _database(databaseService), _localId(std::move(localId)),
      _now(now ? std::move(now) : std::function<TimePoint()>(systemNow)), _random(random) {}

QCoro::Task<GroupRecords> GroupDatabaseStore::load() {
    for (;;) {
        auto db = co_await _database.database();
        const auto read = [](SqliteConnection &c) { return readRows(c); };
        StoredRows rows = co_await db->run(read);
        const auto state = std::ranges::find(rows.features, kLegacyStateId, &GroupRecords::value_type::first);
        if (state != rows.features.end()) {
            // The migration removes the state record, so the next pass reads the new layout.
            co_await migrate(state->second);
            continue;
        }
        GroupRecords records = std::move(rows.features);
        records.reserve(records.size() + rows.messages.size());
        for (auto &message : rows.messages) {
            // One damaged row must not keep the engine from starting; commits leave it alone, as they find a
            // row by the same conversation and group data id. The log names the row only, never its content.
            auto key = messageKey(message.conversationId, message.groupData);
            if (!key) {
                qCWarning(lcStorage).noquote() << "Skipped unreadable group message row:" << message.rowId;
                continue;
            }
            records.emplace_back(std::move(*key), std::move(message.groupData));
        }
        co_return records;
    }
}

QCoro::Task<> GroupDatabaseStore::commit(GroupRecords upserts, std::vector<std::string> deletes) {
    co_await write(std::move(upserts), std::move(deletes), std::nullopt);
}

QCoro::Task<> GroupDatabaseStore::write(GroupRecords upserts, std::vector<std::string> deletes,
                                        std::optional<std::string> legacyBackup) {
    // The own id as it is now: it is empty until the device identity is known.
    const std::string localId = _localId ? _localId() : std::string();
    const TimePoint now = _now();
    // Every record is decoded before the first statement: a malformed one fails the commit with nothing written.
    std::vector<Write> writes;
    writes.reserve(deletes.size() + upserts.size() + 1);
    if (legacyBackup) writes.emplace_back(LegacyBackup{std::move(*legacyBackup)});
    for (auto &key : deletes) {
        if (key.starts_with(kMessagePrefix)) {
            writes.emplace_back(MessageDelete{messagePlace(key)});
        } else {
            writes.emplace_back(FeatureDelete{std::move(key)});
        }
    }
    for (auto &[key, text] : upserts) {
        if (key.starts_with(kMessagePrefix)) {
            writes.emplace_back(messageRow(key, std::move(text), localId));
        } else {
            writes.emplace_back(FeatureWrite{std::move(key), std::move(text)});
        }
    }
    auto db = co_await _database.database();
    const auto apply = [&writes, millis = epochMillis(now), stamp = formatIsoLocal(now),
                        random = &_random](SqliteConnection &c) {
        Applier applier{c, millis, stamp, *random};
        for (const auto &write : writes)
            std::visit(applier, write);
    };
    co_await db->transaction(apply);
}

QCoro::Task<> GroupDatabaseStore::migrate(std::string stateText) {
    GroupRecords upserts;
    const std::string localId = _localId ? _localId() : std::string();
    try {
        const Map state = parseJsonObject(stateText);
        const Value *groups = state.find("groups");
        const List empty;
        for (const Value &element : groups == nullptr ? empty : groups->asList()) {
            try {
                const PrivateGroup group = PrivateGroup::restore(element.asMap());
                // The engine's own manifest check: a group it would refuse at start must not be moved in,
                // or every later start would fail on it.
                try {
                    PrivateGroupEngine::verifyManifest(group.manifest, group.signature);
                } catch (const std::exception &) {
                    throw FormatError("Invalid legacy group");
                }
                const std::string id = group.id();
                const std::string name = group.name();
                upserts.emplace_back("group|" + id, encodeJson(group.toJson(false)));
                for (const auto &stored : group.messages) {
                    Map message = *stored;
                    std::string key = std::string(kMessagePrefix) + id + "|";
                    try {
                        key += message.at("id").asText();
                        if (Value *status = message.find("status"); status && status->isMap()) {
                            for (auto &[member, value] : status->asMap()) {
                                if (value.isText() && value.asText() == "pending") value = Value("failed");
                            }
                        }
                        const std::string &author = message.at("author").asText();
                        const auto member = group.member(author);
                        message.set("authorName", member ? member->name() : author);
                        message.set("groupName", name);
                        std::string text = encodeJson(message);
                        messageRow(key, text, localId); // the checks of a commit, so one bad message cannot fail it
                        upserts.emplace_back(std::move(key), std::move(text));
                    } catch (const std::exception &error) {
                        qCWarning(lcStorage).noquote()
                            << "Skipped invalid legacy group message:" << QString::fromStdString(id) << error.what();
                    }
                }
            } catch (const std::exception &error) {
                qCWarning(lcStorage).noquote() << "Skipped invalid legacy group:" << error.what();
            }
        }
    } catch (const std::exception &error) {
        upserts.clear();
        qCWarning(lcStorage).noquote() << "Skipped invalid legacy group state:" << error.what();
    }
    std::vector<std::string> deletes{std::string(kLegacyStateId)};
    // What was skipped must not be lost for good: the original record stays, out of the engine's way.
    co_await write(std::move(upserts), std::move(deletes), std::move(stateText));
}

} // namespace zorim::app
