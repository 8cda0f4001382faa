#pragma once

#include <QString>
#include <QStringList>

// What the jukewarden command was asked to do. Read before the application object exists, so
// --help and --version answer without a display. Qt's own window-system options (-platform,
// -display, -style, ...) are let through for the application object to take.
struct CommandLine {
    enum class Action { Run, ShowHelp, ShowVersion, Fail };

    Action action = Action::Run;
    // The library file to play for this run (absolute), instead of the one in the settings;
    // empty: the settings' library.
    QString libraryFile;
    // Come up locked, whatever the settings say.
    bool lock = false;
    // The help text or the version line (for standard output), or what was wrong (for
    // standard error, with a hint at --help).
    QString text;

    // arguments as main receives them, the program's name first.
    static CommandLine parse(const QStringList& arguments);
    // 0 for help and version, 2 for a wrong command line.
    int exitCode() const { return action == Action::Fail ? 2 : 0; }
};
