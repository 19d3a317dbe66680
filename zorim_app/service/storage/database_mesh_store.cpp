/*
 * Stores mesh frames by id in the mesh_queue table; each call first awaits the shared database
 * from DatabaseService, then runs one statement on its connection.
 */
#include "database_mesh_store.h"

#include "database_service.h"

namespace zorim::app {

QCoro::Task<std::vector<std::string>> DatabaseMeshStore::load() {
    auto db = co_await _database.database();
    co_return co_await db->run([](SqliteConnection &c) {
        std::vector<std::string> out;
        auto statement = c.prepare("SELECT frame FROM mesh_queue");
        while (statement->step())
            out.push_back(statement->text(0));
        return out;
    });
}

QCoro::Task<> DatabaseMeshStore::put(std::string id, std::string text) {
    auto db = co_await _database.database();
    co_await db->run([&](SqliteConnection &c) {
        // Putting an existing id again replaces its frame instead of adding a second row.
        c.run("INSERT OR REPLACE INTO mesh_queue (id, frame) VALUES (?, ?)", {id, text});
    });
}

QCoro::Task<> DatabaseMeshStore::remove(std::string id) {
    auto db = co_await _database.database();
    co_await db->run([&](SqliteConnection &c) { c.run("DELETE FROM mesh_queue WHERE id = ?", {id}); });
}

} // namespace zorim::app
