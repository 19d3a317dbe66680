#include <QGuiApplication>
#include <gtest/gtest.h>

// Shaping text and evaluating QML need a GUI application object; the offscreen platform keeps it
// headless.
int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
