/*
 * Tests saveExport with a fake save dialog. A cancelled dialog writes nothing. A chosen path is
 * overwritten with exactly the new bytes. A path inside a missing folder raises StateError.
 */
#include "platform/save_export.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "await_task.h"
#include "fake_save_file_dialog.h"

using namespace zorim;
using namespace zorim::app;

namespace {

using FakeDialog = test::FakeSaveFileDialog;

std::string readFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return "<missing>";
    return file.readAll().toStdString();
}

// Before answer is set, the call returns false and writes nothing, but the dialog still records
// the title and suggested name it was shown.
TEST(SaveExportTest, CancelWritesNothingAndAChosenPathIsReplaced) {
    QTemporaryDir dir;
    FakeDialog dialog;
    EXPECT_FALSE(test::awaitTask(saveExport(dialog, "Save file", "ZorimTalk-test.csv", toBytes("a,b"))));
    EXPECT_EQ(dialog.askedTitle, "Save file");
    EXPECT_EQ(dialog.askedName, "ZorimTalk-test.csv");
    EXPECT_TRUE(QDir(dir.path()).isEmpty());

    const QString target = dir.path() + "/out.csv";
    // The earlier content is longer than the new bytes, so any leftover tail would show if the
    // file were not truncated.
    QFile old(target);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("a much longer earlier content");
    old.close();
    dialog.answer = target.toStdString();
    EXPECT_TRUE(test::awaitTask(saveExport(dialog, "Save file", "x", toBytes("a,b"))));
    EXPECT_EQ(readFile(target), "a,b");

    dialog.answer = (dir.path() + "/no/such/folder/out.csv").toStdString();
    try {
        test::awaitTask(saveExport(dialog, "Save file", "x", toBytes("a,b")));
        ADD_FAILURE();
    } catch (const StateError &error) {
        EXPECT_STREQ(error.what(), "Export write failed");
    }
}

} // namespace
