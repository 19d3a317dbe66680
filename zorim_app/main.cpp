#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QUrl>

#include "core/allocator_tuning.h"

int main(int argc, char *argv[]) {
    zorim::tuneAllocator();
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("ZorimTalk"));
    QGuiApplication::setOrganizationName(QStringLiteral("ZorimTalk"));
    QQuickStyle::setStyle(QStringLiteral("Material"));

    QQmlApplicationEngine engine;
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreationFailed, &app, []() { QCoreApplication::exit(1); },
        Qt::QueuedConnection);
    engine.load(QUrl(QStringLiteral("qrc:/view/main.qml")));
    return QGuiApplication::exec();
}
