/*
 * Serves the mesh store interface from one namespace of a FeatureStore: each load returns the
 * records' data texts in the store's list order, and put and remove pass on with the namespace
 * added.
 */
#include "feature_mesh_store.h"

namespace zorim::app {

QCoro::Task<std::vector<std::string>> FeatureMeshStore::load() {
    // A local copy of the shared pointer keeps the store alive while the call is suspended.
    auto store = _store;
    auto records = co_await store->list(_nameSpace);
    std::vector<std::string> out;
    out.reserve(records.size());
    for (auto &record : records)
        out.push_back(std::move(record.data));
    co_return out;
}

QCoro::Task<> FeatureMeshStore::put(std::string id, std::string text) {
    auto store = _store;
    co_await store->put(_nameSpace, std::move(id), std::move(text));
}

QCoro::Task<> FeatureMeshStore::remove(std::string id) {
    auto store = _store;
    co_await store->remove(_nameSpace, std::move(id));
}

} // namespace zorim::app
