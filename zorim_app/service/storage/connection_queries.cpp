// The connection, device-information, statistics and retention operations of DatabaseService.
#include "service/storage/database_service.h"

namespace zorim::app {

QCoro::Task<> DatabaseService::saveConnection(std::string deviceId, std::string endpointId, std::string endpointName) {
    try {
        const std::string now = localNow();
        auto db = co_await database();
        co_await db->run([&](SqliteConnection &c) {
            c.run("INSERT OR REPLACE INTO connections (endpoint_id, device_id, endpoint_name, "
                  "last_known_endpoint_name, auth_token, shared_key, is_incoming, created_at, updated_at) "
                  "VALUES (?, ?, ?, ?, NULL, NULL, 0, ?, ?)",
                  {endpointId, deviceId, endpointName, endpointName, now, now});
        });
    } catch (...) {
        rethrowWrapped("Failed to save connection: ");
    }
}

QCoro::Task<> DatabaseService::updateConnection(std::string endpointId, std::string oldDeviceId,
                                                std::string newDeviceId) {
    try {
        const std::string now = localNow();
        auto db = co_await database();
        co_await db->run([&](SqliteConnection &c) {
            c.run("UPDATE connections SET device_id = ?, updated_at = ? WHERE endpoint_id = ? AND device_id = ?",
                  {newDeviceId, now, endpointId, oldDeviceId});
        });
    } catch (...) {
        rethrowWrapped("Failed to update connection: ");
    }
}

QCoro::Task<> DatabaseService::removeConnection(std::string endpointId) {
    try {
        auto db = co_await database();
        co_await db->run(
            [&](SqliteConnection &c) { c.run("DELETE FROM connections WHERE endpoint_id = ?", {endpointId}); });
    } catch (...) {
        rethrowWrapped("Failed to remove connection: ");
    }
}

QCoro::Task<> DatabaseService::upsertDeviceInfo(Device device) {
    try {
        const std::string now = localNow();
        auto db = co_await database();
        co_await db->run([&](SqliteConnection &c) {
            c.run("INSERT OR REPLACE INTO device_info (device_id, username, age, gender, last_updated) "
                  "VALUES (?, ?, ?, ?, ?)",
                  {device.id, device.username, device.age, std::string(toName(device.gender)), now});
        });
    } catch (...) {
        rethrowWrapped("Failed to upsert device info: ");
    }
}

QCoro::Task<Map> DatabaseService::getMessageStatistics(std::string userId) {
    try {
        auto db = co_await database();
        co_return co_await db->run([&](SqliteConnection &c) {
            auto count = [&](std::string_view sql, std::initializer_list<SqlValue> values) -> std::int64_t {
                auto statement = c.query(sql, values);
                return statement->step() && !statement->isNull(0) ? statement->integer(0) : 0;
            };
            Map statistics;
            statistics.append("total", count("SELECT COUNT(*) FROM messages", {}));
            statistics.append("sent", count("SELECT COUNT(*) FROM messages WHERE fromDeviceId = ?", {userId}));
            statistics.append("received", count("SELECT COUNT(*) FROM messages WHERE toDeviceId = ?", {userId}));
            statistics.append("failed",
                              count("SELECT COUNT(*) FROM messages WHERE status = ?", {std::string("failed")}));
            return statistics;
        });
    } catch (...) {
        rethrowWrapped("Failed to get message statistics: ");
    }
}

QCoro::Task<> DatabaseService::enforceMessageRetentionPolicy(std::string userId, std::string peerId,
                                                             std::int64_t keep) {
    try {
        // SQLite reads a negative OFFSET as 0, which would delete the whole conversation.
        if (keep < 0) throw ArgumentError("Invalid retention count");
        auto db = co_await database();
        co_await db->run([&](SqliteConnection &c) {
            // The surplus is selected inside the statement: one bound id per row would fail for
            // good once a conversation outgrows SQLite's parameter limit.
            c.run("DELETE FROM messages WHERE id IN (SELECT id FROM messages WHERE "
                  "(toDeviceId = ? AND fromDeviceId = ?) OR (toDeviceId = ? AND fromDeviceId = ?) "
                  "ORDER BY dateTime DESC, id DESC LIMIT -1 OFFSET ?)",
                  {userId, peerId, peerId, userId, keep});
        });
    } catch (...) {
        rethrowWrapped("Failed to enforce message retention policy: ");
    }
}

} // namespace zorim::app
