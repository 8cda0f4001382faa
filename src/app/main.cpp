/*
 * Builds the jukebox from its services, shows the window, offers the media controls on the session
 * bus and runs the event loop. The services are locals declared before the controller that borrows
 * them, so they are destroyed after it.
 */
#include "AppController.h"
#include "GstMediaOpener.h"
#include "JWApplication.h"
#include "MediaControls.h"
#include "QtDesktop.h"
#include "lock/PolkitAgent.h"
#include "lock/PolkitAuthorizer.h"
#include "lock/X11SystemLock.h"

#include <QIcon>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    JWApplication application(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Jukewarden"));
    QCoreApplication::setApplicationName(QStringLiteral("Jukewarden"));
    // The bus reports this name as its DesktopEntry property.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.jukewarden.Jukewarden"));
    QIcon icon;
    for (const char* size : {"32", "64", "256"})
        icon.addFile(QStringLiteral(":/icons/jukewarden-%1.png").arg(QLatin1String(size)));
    QApplication::setWindowIcon(icon); // the windows and the alerts carry it
    QtDesktop desktop;
    application.setDesktop(&desktop);

    if (geteuid() == 0)
        std::fputs("jukewarden: running as root, which polkit lets unlock the kiosk without a "
                   "password; run the jukebox as an ordinary user.\n",
                   stderr);

    GstMediaOpener mediaOpener;
    X11SystemLock systemLock(nullptr);
    PolkitAuthorizer authorizer;
    AppServices services;
    services.desktop = &desktop;
    services.mediaOpener = &mediaOpener;
    services.systemLock = &systemLock;
    services.authorizer = &authorizer;
    AppController controller(services);
    systemLock.setWindow(&controller);
    // Our own agent asks the administrator inside the kiosk; without it, a desktop agent may.
    PolkitAgent agent(&controller);
    QString why;
    // Not fatal: the jukebox goes on with a warning in the log.
    if (!agent.registerForThisProcess(&why))
        qWarning("jukewarden: no authentication agent of our own (%s)", qUtf8Printable(why));
    // Runs before the media controls are made, as their constructor reads the window's widgets.
    controller.awakeFromNib();
    controller.show();
    MediaControls mediaControls(&controller, QDBusConnection::sessionBus());
    // The result is ignored on purpose: without a session bus the jukebox still plays, just
    // without media keys.
    mediaControls.registerOnBus();
    return application.exec();
}
