#include <QCoreApplication>
#include <gtest/gtest.h>

// Tests run coroutines and timers on a Qt event loop, as the application does.
int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
