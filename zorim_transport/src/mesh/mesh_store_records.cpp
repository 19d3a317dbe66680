/*
 * Turns relay envelopes into stored JSON records that carry a local-deadline entry, reads them
 * back, and removes records from a MeshStore. removeStoredRecords and removeRefusedRecord stop and
 * return false once the owner's `alive` pointer expires. StoreRemovals does not throw on a failed
 * removal: it keeps the id in its owed set, `retry` walks that set on a later call, and `cancel`
 * drops an id that has been stored again.
 */
#include "mesh/mesh_store_records.h"

#include <string_view>

#include "core/iso_time.h"
#include "core/log.h"
#include "mesh/mesh_fields.h"
#include "core/value_json.h"

namespace zorim::mesh {

namespace {

constexpr std::string_view kLocalDeadlineKey = "_localDeadline";

// The id of a stored record, when enough of it can be read to remove it.
std::optional<std::string> storedId(const std::string &text) {
    try {
        // The body is expected as JSON text nested in the record; any parse or missing-field error
        // gives nullopt, and the record then cannot be removed by id.
        const Map record = parseJsonObject(text);
        const Map body = parseJsonObject(requiredText(record, "body"));
        return requiredText(body, "id");
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

std::string encodeStoredRecord(Map envelope, TimePoint deadline) {
    // The deadline is written as UTC, and restorePending keeps only records whose parsed deadline
    // is flagged UTC.
    envelope.set(std::string(kLocalDeadlineKey), formatIsoUtc(deadline));
    return encodeJson(envelope);
}

StoredRecord decodeStoredRecord(const std::string &text) {
    Map record = parseJsonObject(text);
    const TimePoint deadline = parseIso(requiredText(record, kLocalDeadlineKey)).time;
    record.erase(kLocalDeadlineKey);
    return StoredRecord{std::move(record), deadline};
}

QCoro::Task<bool> removeStoredRecords(MeshStore *store, std::vector<std::string> ids, std::weak_ptr<char> alive,
                                      std::function<void(const std::string &)> forget) {
    for (const std::string &id : ids) {
        if (store) {
            auto removing = store->remove(id);
            co_await std::move(removing);
            // Once the owner is gone, the remaining ids are neither removed nor forgotten. A store
            // exception propagates and leaves every later id untouched.
            if (alive.expired()) co_return false;
        }
        if (forget) forget(id);
    }
    co_return true;
}

QCoro::Task<> StoreRemovals::remove(std::string id, std::weak_ptr<char> alive) {
    if (!_store) co_return;
    MeshStore *store = _store;
    bool failed = false;
    try {
        auto removing = store->remove(id);
        co_await std::move(removing);
    } catch (const std::exception &error) {
        qCWarning(lcMesh) << "Mesh record removal failed, tried again later:" << error.what();
        failed = true;
    }
    // After the await `_owed` belongs to an owner that may be gone, so it is updated only while
    // `alive` holds.
    if (alive.expired()) co_return;
    if (failed) {
        _owed.insert(std::move(id));
    } else {
        _owed.erase(id);
    }
}

QCoro::Task<> StoreRemovals::retry(std::weak_ptr<char> alive) {
    // The ids are copied because `remove` inserts into and erases from `_owed` while this loop
    // runs.
    const std::vector<std::string> owed(_owed.begin(), _owed.end());
    for (const std::string &id : owed) {
        if (alive.expired()) co_return;
        if (!_owed.contains(id)) continue; // stored afresh meanwhile
        auto removing = remove(id, alive);
        co_await std::move(removing);
    }
}

QCoro::Task<bool> removeRefusedRecord(MeshStore *store, std::string text, std::weak_ptr<char> alive) {
    const std::optional<std::string> id = storedId(text);
    // Reports true when there is nothing to remove, so a caller goes on with the next record.
    if (!id || !store) co_return true;
    auto removing = removeStoredRecords(store, {*id}, std::move(alive));
    co_return co_await std::move(removing);
}

} // namespace zorim::mesh
