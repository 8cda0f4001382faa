// The program's one place of wiring: the services, the jukebox and its views.
#include "core/Jukebox.h"
#include "guest/GuestServer.h"
#include "lock/PolkitAgent.h"
#include "lock/PolkitAuthorizer.h"
#include "lock/X11Kiosk.h"
#include "mpris/MediaControls.h"
#include "player/AudioProcess.h"
#include "player/CoverLoader.h"
#include "player/LoudnessMeter.h"
#include "player/MixPlayer.h"
#include "queue/QueueStore.h"
#include "settings/Settings.h"
#include "ui/Application.h"
#include "ui/CommandLine.h"
#include "ui/MainWindow.h"
#include "ui/QtDesktop.h"
#include "util/InstanceLock.h"
#include "util/LibraryNoise.h"
#include "util/Log.h"
#include "util/OwnerNotices.h"
#include "util/Paths.h"
#include "util/Release.h"
#include "util/TerminationSignals.h"

#include <QIcon>
#include <QStringList>
#include <memory>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    returnLargeBlocksAtOnce();
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << Paths::decodeName(argv[i]);
    const CommandLine commandLine = CommandLine::parse(arguments);
    if (commandLine.action != CommandLine::Action::Run) {
        std::fputs(Paths::encodeName(commandLine.text).constData(),
                   commandLine.action == CommandLine::Action::Fail ? stderr : stdout);
        return commandLine.exitCode();
    }
    quietLibraryNoise();
    prepareAudioProcess(); // once the program runs: --help and --version load no GStreamer
    Application application(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Jukewarden"));
    QCoreApplication::setApplicationName(QStringLiteral("Jukewarden"));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.jukewarden.Jukewarden"));
    QIcon icon;
    for (const char* size : {"32", "64", "256"})
        icon.addFile(QStringLiteral(":/icons/jukewarden-%1.png").arg(QLatin1String(size)));
    QApplication::setWindowIcon(icon); // the windows and the alerts carry it
    if (QDBusConnection bus = QDBusConnection::sessionBus(); bus.isConnected()) {
        switch (MediaControls::claimName(bus)) {
        case MediaControls::Claim::Claimed:
            break;
        case MediaControls::Claim::Raised:
            std::fputs("jukewarden: the jukebox is already running; it was brought to the front.\n",
                       stderr);
            if (!commandLine.libraryFile.isEmpty())
                std::fputs("jukewarden: it plays its own library; --library was not used.\n",
                           stderr);
            return 0;
        case MediaControls::Claim::RunningLocked:
            std::fputs(
                "jukewarden: the jukebox is already running and locked; nothing was started.\n",
                stderr);
            return 1;
        case MediaControls::Claim::NotAnswering:
            std::fputs(
                "jukewarden: another program holds the jukebox's name on the session bus and "
                "does not answer; nothing was started.\n",
                stderr);
            return 1;
        }
    }
    // Whatever the session bus said (there may be none): one jukebox per settings file.
    InstanceLock instance;
    QString lockProblem;
    switch (instance.take(Settings::defaultFileName(), &lockProblem)) {
    case InstanceLock::Result::Taken:
        break;
    case InstanceLock::Result::HeldElsewhere:
        std::fputs("jukewarden: the jukebox is already running; nothing was started.\n", stderr);
        return 1;
    case InstanceLock::Result::Failed:
        std::fprintf(stderr,
                     "jukewarden: cannot make sure no other jukebox runs (%s); starting anyway.\n",
                     qUtf8Printable(lockProblem));
        break;
    }
    QtDesktop desktop;
    application.setDesktop(&desktop);

    if (geteuid() == 0)
        std::fputs("jukewarden: running as root, which polkit lets unlock the kiosk without a "
                   "password; run the jukebox as an ordinary user.\n",
                   stderr);

    // Caught from here on: a signal while the window starts (the library loads, its files are
    // looked for) is answered once it has, never by the default end without a word.
    TerminationSignals terminationSignals;
    // Made before the jukebox that borrows them, so they go after it.
    LoudnessMeter loudness(LoudnessMeter::defaultCacheFile());
    MixPlayer player(qgetenv("JUKEWARDEN_AUDIO_SINK"), std::chrono::seconds(5), &loudness);
    Settings settings;
    X11Kiosk kiosk(nullptr);
    PolkitAuthorizer authorizer;
    CoverLoader covers(CoverLoader::defaultCacheFolder()); // outlives the jukebox that asks it
    Jukebox jukebox(&player, &settings);
    jukebox.setLockServices(&kiosk, &authorizer);
    jukebox.storeQueueIn(QueueStore::defaultFile());
    jukebox.setCoverLoader(&covers);
    if (!commandLine.libraryFile.isEmpty())
        jukebox.setLibraryFile(commandLine.libraryFile);
    jukebox.setLockAtStart(commandLine.lock);
    WindowServices services;
    services.desktop = &desktop;
    MainWindow controller(&jukebox, &settings, services);
    kiosk.setWindow(&controller);
    // Our own agent asks the administrator inside the kiosk; without it, a desktop agent may.
    PolkitAgent agent(&controller);
    agent.setFullNamesShown(settings.unlockFullNames());
    QString why;
    if (!agent.registerForThisProcess(&why)) {
        qCWarning(logKiosk, "no authentication agent of our own (%s)", qUtf8Printable(why));
        // The keyboard grab would keep any other agent from being answered: nobody could
        // unlock, and the window says why from the start (the system's reason, in an owner's
        // words, where it finds one).
        jukebox.checkUnlock(
            QStringLiteral("the jukebox could not register with polkit (%1)").arg(why));
    } else {
        jukebox.checkUnlock();
    }
    // The system bus stopping leaves the jukebox as it is, locked or not, and playing.
    QObject::connect(&agent, &PolkitAgent::busLost, &jukebox, [&] {
        jukebox.setUnlockUnavailable(QStringLiteral("the system bus has stopped; the jukebox "
                                                    "reaches it again when it is back"));
    });
    QObject::connect(&agent, &PolkitAgent::registered, &jukebox, [&] { jukebox.checkUnlock(); });
    // Locked as asked (--lock, lockAtStart) where nobody can unlock: said once, on standard
    // error as in the window, with how it ends.
    const auto sayHowItEnds = [&jukebox, said = std::make_shared<bool>(false)] {
        if (*said || !jukebox.isLocked() || jukebox.unlockImpossibleBecause().isEmpty())
            return;
        *said = true;
        qWarning("jukewarden: locked, and nobody can unlock it from its screen: %s. %s",
                 qUtf8Printable(jukebox.unlockImpossibleBecause()),
                 qUtf8Printable(Jukebox::howToEndALockedJukebox()));
    };
    QObject::connect(&jukebox, &Jukebox::lockedChanged, &jukebox, sayHowItEnds);
    QObject::connect(&jukebox, &Jukebox::unlockProblemChanged, &jukebox, sayHowItEnds);
    controller.start();
    controller.show();
    // Ended from outside while locked: the other windows, the desktop program, the keyboard and
    // the inhibitor are given back first. A crash cannot do this.
    QObject::connect(&terminationSignals, &TerminationSignals::received, &controller,
                     [&](int signal) {
                         jukebox.endSession();
                         QCoreApplication::exit(128 + signal);
                     });
    // The guests' page, while the owner has it on: a new token every start unless the owner
    // set one.
    GuestServer guests(&jukebox);
    const auto serveGuests = [&] {
        const QByteArray chosen = settings.guestToken();
        const QByteArray token = !chosen.isEmpty()          ? chosen
                                 : guests.token().isEmpty() ? GuestServer::newToken()
                                                            : guests.token();
        if (!settings.guestWeb()) {
            guests.stop();
            controller.showGuestPageProblem({});
            return;
        }
        if (guests.isRunning() && guests.port() == settings.guestPort()) {
            if (token != guests.token())
                guests.setToken(token);
            return;
        }
        QString problem;
        if (guests.start(quint16(settings.guestPort()), token, &problem))
            std::fprintf(stderr, "jukewarden: the guests' page is at %s\n",
                         qUtf8Printable(guests.pageAddress()));
        else
            OwnerNotices::tell(QStringLiteral("the guests' page cannot listen on port %1 (%2)")
                                   .arg(settings.guestPort())
                                   .arg(problem));
        // Where the code would be, the window says why there is none.
        controller.showGuestPageProblem(
            guests.isRunning() ? QString()
                               : QStringLiteral("The guests' page cannot listen on port %1: %2")
                                     .arg(settings.guestPort())
                                     .arg(problem));
    };
    QObject::connect(&settings, &Settings::changed, &guests, [&](const QStringList& keys) {
        for (const QString& key :
             {Settings::GuestWebKey, Settings::GuestPortKey, Settings::GuestTokenKey})
            if (keys.contains(key)) {
                serveGuests();
                return;
            }
    });
    QObject::connect(&guests, &GuestServer::pageAddressChanged, &controller,
                     [&] { controller.showGuestPage(guests.pageAddress()); });
    // Until the next start, even over the owner's own token.
    QObject::connect(&controller, &MainWindow::newGuestPageAddressRequested, &guests, [&] {
        if (guests.isRunning())
            guests.setToken(GuestServer::newToken());
    });
    serveGuests();
    MediaControls mediaControls(&jukebox, &controller, QDBusConnection::sessionBus());
    QObject::connect(&mediaControls, &MediaControls::quitRequested, &jukebox,
                     &Jukebox::requestQuit);
    mediaControls.registerOnBus();
    return application.exec();
}
