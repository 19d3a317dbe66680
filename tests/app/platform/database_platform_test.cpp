/*
 * Checks that the database platform initialises, and that databaseDirectory returns the same
 * existing folder on repeated calls. Qt test-mode paths and a separate application name keep the
 * test away from real folders, and the folder is removed at the end.
 */
#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include "await_task.h"
#include "platform/database_platform.h"

using namespace zorim::app;
using zorim::test::awaitTask;

TEST(DatabasePlatformTest, SqliteWorksAndTheFolderIsStable) {
    QStandardPaths::setTestModeEnabled(true); // keeps the test away from the user's own folders
    QCoreApplication::setApplicationName(QStringLiteral("ZorimTalkPlatformTest"));
    awaitTask(initializeDatabasePlatform());
    const auto first = awaitTask(databaseDirectory());
    EXPECT_EQ(awaitTask(databaseDirectory()), first);
    EXPECT_TRUE(QDir(QString::fromStdString(first)).exists());
    QDir(QString::fromStdString(first)).removeRecursively();
}
