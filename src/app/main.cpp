#include "AppController.h"
#include "GstMediaOpener.h"
#include "JWApplication.h"
#include "MediaControls.h"
#include "QtDesktop.h"

int main(int argc, char** argv) {
    JWApplication application(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Jukewarden"));
    QCoreApplication::setApplicationName(QStringLiteral("Jukewarden"));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.jukewarden.Jukewarden"));
    QtDesktop desktop;
    application.setDesktop(&desktop);

    GstMediaOpener mediaOpener;
    AppServices services;
    services.desktop = &desktop;
    services.mediaOpener = &mediaOpener;
    AppController controller(services);
    controller.awakeFromNib();
    controller.show();
    MediaControls mediaControls(&controller, QDBusConnection::sessionBus());
    mediaControls.registerOnBus();
    return application.exec();
}
