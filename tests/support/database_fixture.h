#pragma once

#include <gtest/gtest.h>

#include "await_task.h"
#include "service/database_service.h"
#include "temp_database.h"

namespace zorim::testing {

/// A test over a database service in a temporary folder; the database is closed when the test ends.
class TempDatabaseTest : public ::testing::Test {
protected:
    ~TempDatabaseTest() override { test::awaitTask(database.close()); }

    TempFolder temp;
    app::DatabaseService database{temp.provider()};
};

} // namespace zorim::testing
