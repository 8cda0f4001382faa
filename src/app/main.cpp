#include "AppController.h"
#include "JWApplication.h"
#include "QtDesktop.h"

int main(int argc, char** argv) {
    JWApplication application(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Jukewarden"));
    QCoreApplication::setApplicationName(QStringLiteral("Jukewarden"));
    QtDesktop desktop;
    application.setDesktop(&desktop);

    AppServices services;
    services.desktop = &desktop;
    AppController controller(services);
    controller.awakeFromNib();
    controller.show();
    return application.exec();
}
