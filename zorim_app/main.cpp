#include <QGuiApplication>
#include <QQuickStyle>
#include <QStandardPaths>
#include <QStringList>

#include "app/startup/desktop_application.h"
#include "core/allocator_tuning.h"
#include "lan/lan_host_io.h"

int main(int argc, char *argv[]) {
    zorim::tuneAllocator();
    // Each LAN connection, database and attachment holds a descriptor: the default soft limit of 1024
    // is too low for a host under load.
    zorim::raiseFileDescriptorLimit();
    // The default GStreamer backend writes MP3 when asked for AAC; it must be chosen before the
    // application object exists.
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("ZorimTalk"));
    QGuiApplication::setOrganizationName(QStringLiteral("ZorimTalk"));
    QQuickStyle::setStyle(QStringLiteral("Material"));

    const bool automation = QGuiApplication::arguments().contains(QStringLiteral("--automation"));
    zorim::app::DesktopApplication desktop(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation),
                                           automation);
    desktop.start();
    return QGuiApplication::exec();
}
