/*
 * Creates the schema of the database file and upgrades older files to it. A fresh file gets the
 * messages table and then every statement of kSchemaStatements. An upgrade first reshapes what
 * already exists, then runs the same creation, whose IF NOT EXISTS statements only fill gaps, and
 * finally clears every stored shared key.
 */
#include <algorithm>
#include <map>
#include <set>

#include "database_service.h"

namespace zorim::app::database_schema {
namespace {

// Runs in order after the messages table exists, since the first three statements index it; the
// unique index on uniqueId fails wherever two rows share an id, so the upgrade separates such rows
// first.
constexpr const char *kSchemaStatements[] = {
    "CREATE INDEX IF NOT EXISTS idx_messages_chat ON messages (toDeviceId, fromDeviceId, dateTime)",
    "CREATE INDEX IF NOT EXISTS idx_messages_datetime ON messages (dateTime DESC)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_messages_unique_id ON messages (uniqueId)",
    "CREATE TABLE IF NOT EXISTS attachments (id TEXT PRIMARY KEY, bytes BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS mesh_queue (id TEXT PRIMARY KEY, frame TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS feature_records (namespace TEXT NOT NULL, id TEXT NOT NULL, data TEXT NOT NULL, "
    "updated INTEGER NOT NULL, PRIMARY KEY(namespace, id))",
    "CREATE TABLE IF NOT EXISTS incoming_files (id TEXT PRIMARY KEY, sender TEXT NOT NULL, size INTEGER NOT NULL, "
    "hash TEXT, updated TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS incoming_chunks (id TEXT NOT NULL, offset INTEGER NOT NULL, bytes BLOB NOT NULL, "
    "PRIMARY KEY(id, offset))",
    "CREATE TABLE IF NOT EXISTS connections (id INTEGER PRIMARY KEY AUTOINCREMENT, endpoint_id TEXT UNIQUE NOT NULL, "
    "device_id TEXT NOT NULL, endpoint_name TEXT NOT NULL, last_known_endpoint_name TEXT, auth_token TEXT, "
    "shared_key TEXT, is_incoming INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_connections_device_id ON connections (device_id)",
    "CREATE INDEX IF NOT EXISTS idx_connections_endpoint_id ON connections (endpoint_id)",
    "CREATE TABLE IF NOT EXISTS device_info (device_id TEXT PRIMARY KEY, username TEXT NOT NULL, "
    "age INTEGER NOT NULL, gender TEXT NOT NULL, last_updated TEXT NOT NULL)",
};

// Columns that older files kept under another name, and the defaults of the rebuild.
const std::map<std::string, std::string> kFormerNames = {
    {"toDeviceId", "toId"},
    {"fromDeviceId", "fromId"},
    {"toDisplayName", "toUsername"},
    {"fromDisplayName", "fromUsername"},
};
// SQL literals for a rebuilt column that has no old source, or whose old value is NULL.
const std::map<std::string, std::string> kRebuildDefaults = {
    {"sent", "0"},
    {"toDeviceId", "''"},
    {"fromDeviceId", "''"},
    {"toDisplayName", "''"},
    {"fromDisplayName", "''"},
    {"isDelivered", "0"},
    {"isRead", "0"},
    {"retryCount", "0"},
    {"status", "'pending'"},
    {"messageType", "'text'"},
    {"dateTime", "'1970-01-01T00:00:00.000Z'"},
    {"createdAt", "''"},
    {"updatedAt", "''"},
};

// Added one by one to an existing connections table that lacks them; the NOT NULL columns carry
// defaults because SQLite cannot add a NOT NULL column without one.
const std::vector<std::pair<std::string, std::string>> kConnectionColumns = {
    {"last_known_endpoint_name", "TEXT"},
    {"auth_token", "TEXT"},
    {"shared_key", "TEXT"},
    {"is_incoming", "INTEGER NOT NULL DEFAULT 0"},
    {"created_at", "TEXT NOT NULL DEFAULT ''"},
    {"updated_at", "TEXT NOT NULL DEFAULT ''"},
};

std::string joined(const std::vector<std::string> &parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

// Of rows sharing a unique id, the lowest row id keeps it. Without an index this look-up made the
// upgrade quadratic (32,000 rows took a minute while start-up waited), so the upgrade builds one for
// itself inside its transaction and drops it there.
constexpr const char *kUpgradeIndex = "CREATE INDEX IF NOT EXISTS \"zorim_upgrade_unique_ids\" ON \"messages\" "
                                      "(\"uniqueId\", \"id\")";
constexpr const char *kDropUpgradeIndex = "DROP INDEX IF EXISTS \"zorim_upgrade_unique_ids\"";
// True for a row that is not the lowest id among the rows sharing its uniqueId; a NULL uniqueId
// matches no row, so MIN is NULL and those rows never qualify.
constexpr const char *kNotFirstOfItsId = "\"id\" != (SELECT MIN(x.\"id\") FROM \"messages\" x WHERE x.\"uniqueId\" = "
                                         "\"messages\".\"uniqueId\")";

// The value a column of the rebuilt table takes from the old table, whose columns are `old`.
std::string copyExpression(const std::string &column, const std::set<std::string> &old) {
    const std::string quoted = quoteIdentifier(column);
    if (column == "uniqueId") {
        // Without an old uniqueId column, each row gets legacy-<row id>, e.g. legacy-7, which is
        // unique because row ids are.
        if (!old.contains("uniqueId")) return "'legacy-' || \"id\"";
        // Empty ids become legacy-<row id>; of rows sharing an id, the lowest row keeps it.
        return std::string("CASE WHEN \"uniqueId\" IS NULL OR \"uniqueId\" = '' THEN 'legacy-' || \"id\" WHEN ") +
               kNotFirstOfItsId + " THEN \"uniqueId\" || '-legacy-' || \"id\" ELSE \"uniqueId\" END";
    }
    // Other columns read the old column of the same name and, for renamed ones, the former name as
    // well.
    std::vector<std::string> sources;
    if (old.contains(column)) sources.push_back(quoted);
    if (const auto former = kFormerNames.find(column); former != kFormerNames.end() && old.contains(former->second)) {
        sources.push_back(quoteIdentifier(former->second));
    }
    const auto fallback = kRebuildDefaults.find(column);
    // With no source, the column takes its default, or NULL when it has none: a missing
    // messageType becomes 'text', a missing deliveredAt becomes NULL.
    if (sources.empty()) return fallback != kRebuildDefaults.end() ? fallback->second : "NULL";
    // For renamed columns the first non-empty source wins: with toDeviceId '' and toId 'abc' the
    // row gets 'abc', and with both empty or NULL it gets ''.
    if (kFormerNames.contains(column)) {
        std::vector<std::string> wrapped;
        for (const auto &source : sources)
            wrapped.push_back("NULLIF(" + source + ", '')");
        return "COALESCE(" + joined(wrapped, ", ") + ", '')";
    }
    // A column with a default keeps its old value unless that value is NULL; e.g. a NULL status
    // becomes 'pending'.
    if (fallback != kRebuildDefaults.end()) return "COALESCE(" + quoted + ", " + fallback->second + ")";
    return quoted;
}

void rebuildMessages(SqliteConnection &c, const std::set<std::string> &old) {
    // The new table is built under a temporary name, and its own column list drives the copy, so
    // every column of the current layout gets an expression.
    createMessageTable(c, "messages_v14");
    const auto columns = c.columnNames("messages_v14");
    std::vector<std::string> names;
    std::vector<std::string> expressions;
    for (const auto &column : columns) {
        names.push_back(quoteIdentifier(column));
        expressions.push_back(copyExpression(column, old));
    }
    // The index is built only when the old table has uniqueId, the one case whose copy expression
    // uses the MIN look-up; dropping the old table drops the index too.
    if (old.contains("uniqueId")) c.execute(kUpgradeIndex); // goes with the old table
    c.execute("INSERT INTO \"messages_v14\" (" + joined(names, ", ") + ") SELECT " + joined(expressions, ", ") +
              " FROM \"messages\"");
    c.execute("DROP TABLE \"messages\"");
    c.execute("ALTER TABLE \"messages_v14\" RENAME TO \"messages\"");
}

/// Files of versions 14 and 15 could hold one unique id in several rows, which makes the unique index fail
/// at every start: they are told apart as the rebuild of older files does, every row kept.
void separateSharedUniqueIds(SqliteConnection &c) {
    // Only rows matching kNotFirstOfItsId change: of rows with uniqueId 'u' and ids 4, 9 and 12,
    // row 4 keeps 'u' and the others become 'u-legacy-9' and 'u-legacy-12'.
    c.execute(kUpgradeIndex);
    c.execute(std::string("UPDATE \"messages\" SET \"uniqueId\" = CASE WHEN \"uniqueId\" IS NULL OR \"uniqueId\" = '' "
                          "THEN 'legacy-' || \"id\" ELSE \"uniqueId\" || '-legacy-' || \"id\" END WHERE ") +
              kNotFirstOfItsId);
    c.execute(kDropUpgradeIndex);
}

} // namespace

// The rebuild calls this with messages_v14 to get the current layout under another name; IF NOT
// EXISTS leaves any existing table of that name as it is.
void createMessageTable(SqliteConnection &c, std::string_view name) {
    c.execute("CREATE TABLE IF NOT EXISTS " + quoteIdentifier(name) +
              " (id INTEGER PRIMARY KEY AUTOINCREMENT, sent INTEGER NOT NULL, toDeviceId TEXT NOT NULL, "
              "toDisplayName TEXT NOT NULL, fromDeviceId TEXT NOT NULL, fromDisplayName TEXT NOT NULL, message TEXT, "
              "encryptedMessage TEXT, messageHash TEXT, dateTime TEXT NOT NULL, isDelivered INTEGER DEFAULT 0, "
              "isRead INTEGER DEFAULT 0, retryCount INTEGER DEFAULT 0, status TEXT DEFAULT 'pending', "
              "uniqueId TEXT NOT NULL, deliveredAt TEXT, readAt TEXT, createdAt TEXT NOT NULL, "
              "updatedAt TEXT NOT NULL, messageType TEXT, fileName TEXT, filePath TEXT, fileSize INTEGER, "
              "filePayloadId INTEGER, conversationId TEXT, groupData TEXT)");
}

void createTables(SqliteConnection &c) {
    try {
        createMessageTable(c);
        for (const char *statement : kSchemaStatements)
            c.execute(statement);
    } catch (...) {
        rethrowWrapped("Failed to create tables: ");
    }
}

void upgrade(SqliteConnection &c, int oldVersion, int /*newVersion*/) {
    const auto messageColumns = c.columnNames("messages");
    const std::set<std::string> old(messageColumns.begin(), messageColumns.end());
    // An empty column set means the file has no messages table yet, so neither branch runs and
    // createTables makes the table.
    if (!old.empty() && oldVersion < 14) rebuildMessages(c, old);
    // Files of version 14 and later already use the current column names, so only later columns
    // are added; shared ids are then separated before createTables builds the unique index.
    if (!old.empty() && oldVersion >= 14) {
        for (const char *column : {"conversationId", "groupData"}) {
            if (!old.contains(column)) {
                c.execute("ALTER TABLE \"messages\" ADD COLUMN " + quoteIdentifier(column) + " TEXT");
            }
        }
        if (old.contains("uniqueId") && old.contains("id")) separateSharedUniqueIds(c);
    }
    // Missing columns are added only to a connections table that exists; an absent table is
    // created whole by createTables below.
    const auto connectionColumns = c.columnNames("connections");
    if (!connectionColumns.empty()) {
        const std::set<std::string> present(connectionColumns.begin(), connectionColumns.end());
        for (const auto &[column, type] : kConnectionColumns) {
            if (!present.contains(column)) {
                c.execute("ALTER TABLE \"connections\" ADD COLUMN " + quoteIdentifier(column) + " " + type);
            }
        }
    }
    createTables(c);
    // Older builds kept session keys here; no version may leave one behind.
    c.execute("UPDATE \"connections\" SET shared_key = NULL");
}

} // namespace zorim::app::database_schema
