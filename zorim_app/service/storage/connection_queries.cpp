// The connection, device-information, statistics and retention operations of DatabaseService.
#include "service/storage/database_service.h"

namespace zorim::app {

// INSERT OR REPLACE is keyed on the unique endpoint_id, so saving an endpoint again replaces its
// whole row, clearing auth_token and shared_key, resetting is_incoming to 0 and giving it a fresh
// created_at.
QCoro::Task<> DatabaseService::saveConnection(std::string deviceId, std::string endpointId, std::string endpointName) {
    // The time is read once so that created_at and updated_at match.
    const std::string now = localNow();
    co_await wrapped("Failed to save connection: ", [&](SqliteConnection &c) {
        c.run("INSERT OR REPLACE INTO connections (endpoint_id, device_id, endpoint_name, "
              "last_known_endpoint_name, auth_token, shared_key, is_incoming, created_at, updated_at) "
              "VALUES (?, ?, ?, ?, NULL, NULL, 0, ?, ?)",
              {endpointId, deviceId, endpointName, endpointName, now, now});
    });
}

QCoro::Task<> DatabaseService::updateConnection(std::string endpointId, std::string oldDeviceId,
                                                std::string newDeviceId) {
    const std::string now = localNow();
    co_await wrapped("Failed to update connection: ", [&](SqliteConnection &c) {
        // Only a row whose endpoint and old device both match is changed; a mismatch changes
        // nothing and raises no error.
        c.run("UPDATE connections SET device_id = ?, updated_at = ? WHERE endpoint_id = ? AND device_id = ?",
              {newDeviceId, now, endpointId, oldDeviceId});
    });
}

QCoro::Task<> DatabaseService::removeConnection(std::string endpointId) {
    co_await wrapped("Failed to remove connection: ", [&](SqliteConnection &c) {
        c.run("DELETE FROM connections WHERE endpoint_id = ?", {endpointId});
    });
}

QCoro::Task<> DatabaseService::upsertDeviceInfo(Device device) {
    const std::string now = localNow();
    // device_id is the primary key, so a second upsert for the same device replaces the whole row.
    co_await wrapped("Failed to upsert device info: ", [&](SqliteConnection &c) {
        c.run("INSERT OR REPLACE INTO device_info (device_id, username, age, gender, last_updated) "
              "VALUES (?, ?, ?, ?, ?)",
              {device.id, device.username, device.age, std::string(toName(device.gender)), now});
    });
}

QCoro::Task<Map> DatabaseService::getMessageStatistics(std::string userId) {
    co_return co_await wrapped("Failed to get message statistics: ", [&](SqliteConnection &c) {
        // Reads the first column of the first row, taking 0 when the query yields no row or a
        // NULL.
        auto count = [&](std::string_view sql, std::initializer_list<SqlValue> values) -> std::int64_t {
            auto statement = c.query(sql, values);
            return statement->step() && !statement->isNull(0) ? statement->integer(0) : 0;
        };
        Map statistics;
        // total and failed count every message in the table; only sent and received are limited to
        // userId.
        statistics.append("total", count("SELECT COUNT(*) FROM messages", {}));
        statistics.append("sent", count("SELECT COUNT(*) FROM messages WHERE fromDeviceId = ?", {userId}));
        statistics.append("received", count("SELECT COUNT(*) FROM messages WHERE toDeviceId = ?", {userId}));
        statistics.append("failed", count("SELECT COUNT(*) FROM messages WHERE status = ?", {std::string("failed")}));
        return statistics;
    });
}

QCoro::Task<> DatabaseService::enforceMessageRetentionPolicy(std::string userId, std::string peerId,
                                                             std::int64_t keep) {
    static constexpr std::string_view kPrefix = "Failed to enforce message retention policy: ";
    // SQLite reads a negative OFFSET as 0, which would delete the whole conversation.
    if (keep < 0) throw DatabaseException(std::string(kPrefix) + ArgumentError("Invalid retention count").what());
    // Both directions of the conversation are ranked newest first, with ties broken by the higher
    // id, and LIMIT -1 means no limit: with keep 50 and 80 messages the 30 oldest are deleted, and
    // with keep 0 all are.
    co_await wrapped(kPrefix, [&](SqliteConnection &c) {
        // The surplus is selected inside the statement: one bound id per row would fail for
        // good once a conversation outgrows SQLite's parameter limit.
        c.run("DELETE FROM messages WHERE id IN (SELECT id FROM messages WHERE "
              "(toDeviceId = ? AND fromDeviceId = ?) OR (toDeviceId = ? AND fromDeviceId = ?) "
              "ORDER BY dateTime DESC, id DESC LIMIT -1 OFFSET ?)",
              {userId, peerId, peerId, userId, keep});
    });
}

} // namespace zorim::app
