#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/clock.h"

namespace zorim::app {

class DatabaseService;

/// One row of feature_records.
struct FeatureRecord {
    std::string nameSpace;
    std::string id;
    std::string data;
    /// Time of the last write, milliseconds since the epoch.
    std::int64_t updated = 0;

    friend bool operator==(const FeatureRecord &, const FeatureRecord &) = default;
};

/// Small JSON records of several owners in one table, kept apart by namespace. Holds nothing but
/// the database, so any number of instances behave as one.
class FeatureStore {
public:
    static constexpr std::string_view kAreaMesh = "area_mesh";
    static constexpr std::string_view kAreaFlags = "area_flags";
    static constexpr std::string_view kPrivateOutbox = "private_outbox";
    static constexpr std::string_view kPrivateGroups = "private_groups";
    static constexpr std::string_view kReports = "reports";

    explicit FeatureStore(DatabaseService &database, std::function<TimePoint()> now = {});

    /// Inserts or replaces the record, stamped with the current time in whole milliseconds.
    QCoro::Task<> put(std::string nameSpace, std::string id, std::string data);
    /// The data of the "private_outbox" record with this id, or nothing.
    QCoro::Task<std::optional<std::string>> read(std::string id);
    QCoro::Task<> remove(std::string nameSpace, std::string id);
    /// Every record of the namespace, oldest write first.
    QCoro::Task<std::vector<FeatureRecord>> list(std::string nameSpace);

private:
    DatabaseService &_database;
    std::function<TimePoint()> _now;
};

} // namespace zorim::app
