#include "groups/private_group_engine.h"

#include <algorithm>
#include <charconv>

#include "core/encoding.h"
#include "core/log.h"
#include "core/value_json.h"

namespace zorim {

const std::string *textAt(const Map &map, std::string_view key) {
    const Value *value = map.find(key);
    return value ? value->ifText() : nullptr;
}

std::string_view GroupQueueEntry::text(std::string_view key) const {
    const std::string *text = textAt(body, key);
    return text ? std::string_view(*text) : std::string_view();
}

PrivateGroupEngine::PrivateGroupEngine(Collaborators collaborators, crypto::RandomSource &random)
    : _c(std::move(collaborators)), _random(random) {}

std::vector<PrivateGroup> PrivateGroupEngine::groups() const {
    std::vector<PrivateGroup> out;
    out.reserve(_groups.size());
    for (const auto &[id, group] : _groups)
        out.push_back(*group);
    return out;
}

const PrivateGroup *PrivateGroupEngine::group(const std::string &id) const {
    const GroupPtr *group = _groups.find(id);
    return group ? group->get() : nullptr;
}

bool PrivateGroupEngine::sameKeys(const PeerProfile &a, const PeerProfile &b) {
    if (a.id() != b.id()) return false;
    auto keyOf = [](const PeerProfile &p, std::string_view name) -> const std::string * {
        return p.identity() ? textAt(*p.identity(), name) : nullptr;
    };
    for (std::string_view name : {std::string_view("signing"), std::string_view("recipient")}) {
        const std::string *x = keyOf(a, name);
        const std::string *y = keyOf(b, name);
        if ((x == nullptr) != (y == nullptr) || (x && *x != *y)) return false;
    }
    return true;
}

std::string PrivateGroupEngine::_id() {
    return base64UrlEncode(_random.bytes(kIdBytes));
}

std::int64_t PrivateGroupEngine::_nowMs() const {
    return epochMillis(_c.clock());
}

bool PrivateGroupEngine::_blocked(const std::string &id) const {
    return _c.isBlocked && _c.isBlocked(id);
}

bool PrivateGroupEngine::takesPlace(const PrivateGroup &group, const std::string &ownId) {
    // A group whose manifest never listed this device cannot hold a message of it; once turned away it only
    // waits for its "leave" to go out, so a contact's invitations cannot use up the places for good.
    return !group.declined || group.hasMember(ownId);
}

std::size_t PrivateGroupEngine::_placesTaken(const std::string &ownId) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(_groups, [&ownId](const auto &entry) { return takesPlace(*entry.second, ownId); }));
}

// ---------------------------------------------------------------------------------------------------------------
// Lifecycle

QCoro::Task<> PrivateGroupEngine::start() {
    auto self = shared_from_this();
    GroupRecords records = co_await _c.store->load();
    _restoreRecords(records);
    _checkRestored();
    Body body = [this] { _purge(); };
    co_await _change(std::move(body));
}

QCoro::Task<> PrivateGroupEngine::close() {
    auto self = shared_from_this();
    auto guard = co_await _changeChain.lock();
    _closed = true;
}

void PrivateGroupEngine::_checkRestored() const {
    const PeerProfile own = _c.profile();
    if (_placesTaken(own.id()) > kMaxGroups || _queue.size() > kMaxQueue) {
        throw FormatError("Group storage limits exceeded");
    }
    for (const auto &[id, group] : _groups) {
        verifyManifest(group->manifest, group->signature);
        const auto member = group->member(own.id());
        if (member && !sameKeys(*member, own)) throw FormatError("Group identity unavailable");
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Change transactions

QCoro::Task<> PrivateGroupEngine::_change(Body body) {
    auto self = shared_from_this();
    auto guard = co_await _changeChain.lock();
    if (_closed) throw StateError("Group engine closed");
    _inChange = true;
    _rollbackGroups = _groups;
    std::exception_ptr failure;
    bool wrote = false;
    try {
        body();
        auto [upserts, deletes] = _diff();
        wrote = !upserts.empty() || !deletes.empty();
        if (wrote) co_await _c.store->commit(upserts, deletes);
        _markCommitted(upserts, deletes);
    } catch (...) {
        failure = std::current_exception();
    }
    _inChange = false;
    if (failure) {
        _rollback();
        std::rethrow_exception(failure);
    }
    if (wrote && _c.changed) {
        try {
            _c.changed();
        } catch (const std::exception &error) {
            if (_c.onError) _c.onError(error);
        }
    }
}

PrivateGroup *PrivateGroupEngine::_editGroup(const std::string &groupId) {
    const GroupPtr *current = _groups.find(groupId);
    if (current == nullptr) return nullptr;
    const GroupPtr *before = _rollbackGroups.find(groupId);
    // A group that is new in this change or already copied by it is edited as it is.
    if (!_inChange || before == nullptr || *before != *current) return current->get();
    auto copy = std::make_shared<PrivateGroup>(**current);
    PrivateGroup *edited = copy.get();
    _groups.set(groupId, std::move(copy));
    return edited;
}

Map &PrivateGroupEngine::_editMessage(PrivateGroup &group, const GroupMessage &message) {
    auto it = std::ranges::find(group.messages, message);
    if (it == group.messages.end()) throw StateError("Unknown group message");
    auto copy = std::make_shared<Map>(*message);
    Map &edited = *copy;
    *it = std::move(copy);
    return edited;
}

InsertionMap<PrivateGroupEngine::EntryPtr> &PrivateGroupEngine::_queueEdit() {
    _queueDirty = true;
    return _queue;
}

InsertionMap<PrivateGroupEngine::ReceiptPtr> &PrivateGroupEngine::_receiptsEdit() {
    _receiptsDirty = true;
    return _receipts;
}

InsertionMap<std::int64_t> &PrivateGroupEngine::_seenEdit() {
    _seenDirty = true;
    return _seen;
}

void PrivateGroupEngine::_rollback() {
    _groups = _rollbackGroups;
    if (_queueDirty) _queue = _committedQueue;
    if (_receiptsDirty) _receipts = _committedReceipts;
    if (_seenDirty) _seen = _committedSeen;
    _queueDirty = _receiptsDirty = _seenDirty = false;
}

namespace {

std::string messageKey(const std::string &groupId, const Map &message) {
    const Value *id = message.find("id");
    if (id == nullptr || !id->isText()) throw FormatError("Invalid group record");
    return "message|" + groupId + "|" + id->asText();
}

} // namespace

std::pair<GroupRecords, std::vector<std::string>> PrivateGroupEngine::_diff() const {
    GroupRecords upserts;
    std::vector<std::string> deletes;
    auto upsertIfChanged = [&](std::string key, std::string text) {
        auto it = _committedTexts.find(key);
        if (it == _committedTexts.end() || it->second != text) upserts.emplace_back(std::move(key), std::move(text));
    };
    // Unchanged groups are the very objects committed last time; their records need no new text.
    for (const auto &[id, group] : _groups) {
        const GroupPtr *committed = _committedGroups.find(id);
        if (committed && *committed == group) continue;
        upsertIfChanged("group|" + id, encodeJson(group->toJson(false)));
        // Messages shared with the committed copy are unchanged; only new or edited maps are written.
        std::unordered_set<const Map *> current;
        std::unordered_set<std::string> writtenKeys;
        for (const auto &message : group->messages) {
            current.insert(message.get());
            if (_committedMessages.contains(message.get())) continue;
            std::string key = messageKey(id, *message);
            writtenKeys.insert(key);
            upsertIfChanged(std::move(key), encodeJson(*message));
        }
        if (committed) {
            for (const auto &message : (*committed)->messages) {
                if (current.contains(message.get())) continue;
                // Gone, unless an edited copy took its place under the same key.
                std::string key = messageKey(id, *message);
                if (!writtenKeys.contains(key)) deletes.push_back(std::move(key));
            }
        }
    }
    for (const auto &[id, group] : _committedGroups) {
        if (_groups.contains(id)) continue;
        deletes.push_back("group|" + id);
        for (const auto &message : group->messages)
            deletes.push_back(messageKey(id, *message));
    }
    if (_queueDirty) {
        for (const auto &[id, entry] : _queue) {
            const EntryPtr *committed = _committedQueue.find(id);
            if (!committed || *committed != entry) upsertIfChanged("queue|" + id, encodeJson(entry->json));
        }
        for (const auto &[id, entry] : _committedQueue) {
            if (!_queue.contains(id)) deletes.push_back("queue|" + id);
        }
    }
    if (_receiptsDirty) {
        for (const auto &[id, receipt] : _receipts) {
            const ReceiptPtr *committed = _committedReceipts.find(id);
            if (!committed || *committed != receipt) upsertIfChanged("receipt|" + id, encodeJson(*receipt));
        }
        for (const auto &[id, receipt] : _committedReceipts) {
            if (!_receipts.contains(id)) deletes.push_back("receipt|" + id);
        }
    }
    if (_seenDirty) {
        for (const auto &[key, expiry] : _seen) {
            const std::int64_t *committed = _committedSeen.find(key);
            if (!committed || *committed != expiry) upserts.emplace_back("seen|" + key, std::to_string(expiry));
        }
        for (const auto &[key, expiry] : _committedSeen) {
            if (!_seen.contains(key)) deletes.push_back("seen|" + key);
        }
    }
    deletes.insert(deletes.end(), _strayKeys.begin(), _strayKeys.end());
    return {std::move(upserts), std::move(deletes)};
}

void PrivateGroupEngine::_markCommitted(const GroupRecords &upserts, const std::vector<std::string> &deletes) {
    for (const auto &key : deletes)
        _committedTexts.erase(key);
    for (const auto &[key, text] : upserts) {
        if (!key.starts_with("seen|")) _committedTexts.insert_or_assign(key, text);
    }
    for (const auto &[id, group] : _committedGroups) {
        const GroupPtr *current = _groups.find(id);
        if (current && *current == group) continue;
        for (const auto &message : group->messages)
            _committedMessages.erase(message.get());
    }
    for (const auto &[id, group] : _groups) {
        const GroupPtr *committed = _committedGroups.find(id);
        if (committed && *committed == group) continue;
        for (const auto &message : group->messages)
            _committedMessages.insert(message.get());
    }
    _committedGroups = _groups;
    if (_queueDirty) _committedQueue = _queue;
    if (_receiptsDirty) _committedReceipts = _receipts;
    if (_seenDirty) _committedSeen = _seen;
    _queueDirty = _receiptsDirty = _seenDirty = false;
    _strayKeys.clear();
}

// ---------------------------------------------------------------------------------------------------------------
// Stored records

namespace {

std::int64_t parseSeenExpiry(const std::string &text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        throw FormatError("Invalid group record");
    }
    return value;
}

std::int64_t messageTime(const GroupMessage &message) {
    const Value *time = message->find("time");
    if (time == nullptr) throw FormatError("Invalid group record");
    return time->asInt();
}

} // namespace

void PrivateGroupEngine::_restoreRecords(const GroupRecords &records) {
    _groups.clear();
    _queue.clear();
    _receipts.clear();
    _seen.clear();
    _committedTexts.clear();
    _committedMessages.clear();
    _strayKeys.clear();
    _queueDirty = _receiptsDirty = _seenDirty = false;

    // Groups first: a group's messages may be stored before it.
    for (const auto &[key, text] : records) {
        if (!key.starts_with("group|")) continue;
        Map json = parseJsonObject(text, "Invalid group record");
        json.set("messages", List{});
        auto group = std::make_shared<PrivateGroup>(PrivateGroup::restore(json));
        const std::string id = group->id();
        _groups.set(id, std::move(group));
    }
    std::unordered_set<std::string> produced;
    for (const auto &[key, text] : records) {
        const auto bar = key.find('|');
        if (bar == std::string::npos) continue;
        const std::string_view kind = std::string_view(key).substr(0, bar);
        // Everything after the kind belongs to the id: packet and message ids may themselves hold "|".
        const std::string rest = key.substr(bar + 1);
        if (kind == "message") {
            // Group ids never contain "|" (manifests with one are refused), so the group id ends at the next one.
            const std::string groupId = rest.substr(0, rest.find('|'));
            const GroupPtr *group = _groups.find(groupId);
            if (group == nullptr) continue;
            auto message = std::make_shared<const Map>(parseJsonObject(text, "Invalid group record"));
            (*group)->messages.push_back(message);
            if (messageKey(groupId, *message) == key) {
                _committedMessages.insert(message.get());
                produced.insert(key);
            }
        } else if (kind == "queue") {
            Map json = parseJsonObject(text, "Invalid group record");
            Map body = parseJsonObject(json.at("packet").asMap().at("body").asText(), "Invalid group record");
            _queue.set(rest,
                       std::make_shared<const GroupQueueEntry>(GroupQueueEntry{std::move(json), std::move(body)}));
            produced.insert(key);
        } else if (kind == "receipt") {
            _receipts.set(rest, std::make_shared<const Map>(parseJsonObject(text, "Invalid group record")));
            produced.insert(key);
        } else if (kind == "seen") {
            _seen.set(rest, parseSeenExpiry(text));
            produced.insert(key);
        }
    }
    std::unordered_set<std::string> groupKeys;
    for (const auto &[id, group] : _groups) {
        std::ranges::stable_sort(group->messages, {}, messageTime);
        groupKeys.insert("group|" + id);
    }
    for (const auto &[key, text] : records) {
        if (key.starts_with("seen|")) continue;
        _committedTexts.insert_or_assign(key, text);
    }
    _committedGroups.clear();
    for (const auto &[id, group] : _groups) {
        // A group stored under another key than its manifest id is written anew under the right one.
        if (_committedTexts.contains("group|" + id)) _committedGroups.set(id, group);
    }
    _committedQueue = _queue;
    _committedReceipts = _receipts;
    _committedSeen = _seen;
    for (const auto &[key, text] : records) {
        if (!produced.contains(key) && !groupKeys.contains(key)) _strayKeys.push_back(key);
    }
}

} // namespace zorim
