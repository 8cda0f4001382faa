#include "AppController.h"
#include "GstMediaOpener.h"
#include "JWApplication.h"
#include "MediaControls.h"
#include "QtDesktop.h"
#include "lock/X11SystemLock.h"

#include <QIcon>

int main(int argc, char** argv) {
    JWApplication application(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Jukewarden"));
    QCoreApplication::setApplicationName(QStringLiteral("Jukewarden"));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.jukewarden.Jukewarden"));
    QIcon icon;
    for (const char* size : {"32", "64", "256"})
        icon.addFile(QStringLiteral(":/icons/jukewarden-%1.png").arg(QLatin1String(size)));
    QApplication::setWindowIcon(icon); // the windows and the alerts carry it
    QtDesktop desktop;
    application.setDesktop(&desktop);

    GstMediaOpener mediaOpener;
    X11SystemLock systemLock(nullptr);
    AppServices services;
    services.desktop = &desktop;
    services.mediaOpener = &mediaOpener;
    services.systemLock = &systemLock;
    AppController controller(services);
    systemLock.setWindow(&controller);
    controller.awakeFromNib();
    controller.show();
    MediaControls mediaControls(&controller, QDBusConnection::sessionBus());
    mediaControls.registerOnBus();
    return application.exec();
}
