#pragma once

#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace zorim {

/// Persisted texts of the mesh router (relay queue, public posts, flags) under frame ids.
class MeshStore {
public:
    virtual ~MeshStore() = default;
    /// Every stored text.
    virtual QCoro::Task<std::vector<std::string>> load() = 0;
    /// Inserts or replaces the text under `id`.
    virtual QCoro::Task<> put(std::string id, std::string text) = 0;
    virtual QCoro::Task<> remove(std::string id) = 0;
};

} // namespace zorim
