#pragma once

#include <memory>

#include "feature_store.h"
#include "mesh/mesh_store.h"

namespace zorim::app {

/// A mesh router store kept as feature records of one namespace; a rewritten record moves to
/// the end of the next load.
class FeatureMeshStore : public MeshStore {
public:
    FeatureMeshStore(std::string nameSpace, std::shared_ptr<FeatureStore> store)
        : _nameSpace(std::move(nameSpace)), _store(std::move(store)) {}

    /// The data texts of the namespace, oldest write first.
    QCoro::Task<std::vector<std::string>> load() override;
    QCoro::Task<> put(std::string id, std::string text) override;
    QCoro::Task<> remove(std::string id) override;

    const std::string &nameSpace() const { return _nameSpace; }

private:
    std::string _nameSpace;
    std::shared_ptr<FeatureStore> _store;
};

/// The router's store of public posts ("area_mesh"); its own type tells it apart from the flags.
class PublicMeshStore : public FeatureMeshStore {
public:
    using FeatureMeshStore::FeatureMeshStore;
};

} // namespace zorim::app
