#pragma once

#include <gtest/gtest.h>

#include <string>

#include "await_task.h"
#include "service/storage/database_service.h"
#include "temp_database.h"

namespace zorim::test {

/// A test over a database service in a temporary folder; the database is closed when the test ends.
class TempDatabaseTest : public ::testing::Test {
protected:
    /// `now` is the service's wall clock; none gives the system clock.
    explicit TempDatabaseTest(app::DatabaseService::WallClock now = {}) : database(temp.provider(), std::move(now)) {}
    ~TempDatabaseTest() override { test::awaitTask(database.close()); }

    std::string path() const { return temp.databasePath(); }

    TempFolder temp;
    app::DatabaseService database;
};

} // namespace zorim::test
