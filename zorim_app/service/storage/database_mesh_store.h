#pragma once

#include "mesh/mesh_store.h"

namespace zorim::app {

class DatabaseService;

/// The mesh router's relay and retry queue in the mesh_queue table.
class DatabaseMeshStore : public MeshStore {
public:
    explicit DatabaseMeshStore(DatabaseService &database) : _database(database) {}

    /// Every stored frame text, in the table's own order.
    QCoro::Task<std::vector<std::string>> load() override;
    QCoro::Task<> put(std::string id, std::string text) override;
    QCoro::Task<> remove(std::string id) override;

private:
    DatabaseService &_database;
};

} // namespace zorim::app
