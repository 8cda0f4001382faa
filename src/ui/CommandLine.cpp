/*
 * Turns the program's arguments into a CommandLine: a text to show for help, version or failure,
 * or else the settings of a run. It neither prints nor exits, and needs no application object. The
 * checks go in a fixed order: parse errors, help, version, stray arguments, then the library file,
 * so an unknown option fails even beside --help, while --help wins over a bad library file.
 */
#include "CommandLine.h"

#include "util/Paths.h"

#include <QCommandLineParser>
#include <QDir>

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString Program = QStringLiteral("jukewarden");

// The options QGuiApplication and QApplication read themselves, with whether each takes a
// value. Hidden from --help; accepted so that `jukewarden -platform offscreen` works as it does
// for any Qt program.
struct QtOption {
    const char* name;
    bool takesValue;
};
// Names stand without dashes. takesValue must be right: were "platform" false here, the
// "offscreen" of `-platform offscreen` would count as a stray argument and be refused.
constexpr QtOption QtOptions[] = {
    {"platform", true},        {"platformpluginpath", true},
    {"platformtheme", true},   {"plugin", true},
    {"qwindowgeometry", true}, {"qwindowicon", true},
    {"qwindowtitle", true},    {"display", true},
    {"geometry", true},        {"title", true},
    {"session", true},         {"style", true},
    {"stylesheet", true},      {"reverse", false},
    {"widgetcount", false},    {"nograb", false},
    {"dograb", false},         {"sync", false},
};

// The working folder with a "/" at its end, by its bytes.
QString currentFolder() {
    char buffer[PATH_MAX];
    // On failure the empty result leaves a relative library name relative.
    if (!::getcwd(buffer, sizeof buffer))
        return {};
    QString folder = Paths::decodeName(buffer);
    // The root folder already ends in "/" and gets no second one.
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder;
}

CommandLine failure(const QString& reason) {
    CommandLine line;
    line.action = CommandLine::Action::Fail;
    // One arg call fills both places, so a "%1" within the reason, which may quote what was typed,
    // stays as it is.
    line.text =
        QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n").arg(Program, reason);
    return line;
}
} // namespace

CommandLine CommandLine::parse(const QStringList& arguments) {
    QCommandLineParser parser;
    // -platform as Qt spells it is one option, never -p -l -a ...
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("A jukebox for parties and public machines: it shows the songs of an\n"
                       "iTunes or Music library (its XML export) for guests to search, queue\n"
                       "and play, and can lock the machine as a kiosk."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    // Single-dash words are read whole, so `-l FILE` works but `-lFILE` is an unknown option.
    const QCommandLineOption library(
        {QStringLiteral("l"), QStringLiteral("library")},
        QStringLiteral("Play the library FILE (an exported \"iTunes Music Library.xml\") for "
                       "this run; the settings keep their own library."),
        QStringLiteral("FILE"));
    const QCommandLineOption lock(
        QStringLiteral("lock"),
        QStringLiteral("Come up locked as a kiosk, as the lockAtStart setting does; only an "
                       "administrator unlocks it."));
    parser.addOptions({help, version, library, lock});
    for (const QtOption& qt : QtOptions) {
        QCommandLineOption option(QString::fromLatin1(qt.name));
        if (qt.takesValue)
            option.setValueName(QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    // Unlike process(), parse() returns on an error instead of ending the program. The first
    // argument is taken as the program's name, hence mid(1) below.
    if (!parser.parse(arguments)) {
        // Named as it was typed: "--bogus", not Qt's "bogus".
        if (const QStringList unknown = parser.unknownOptionNames(); !unknown.isEmpty()) {
            for (const QString& argument : arguments.mid(1)) {
                // `--bogus=3` is cut to "--bogus", then stripped to "bogus" to match Qt's name for
                // it. When nothing matches, Qt's own error text is used.
                QString name = argument.section(QLatin1Char('='), 0, 0);
                while (name.startsWith(QLatin1Char('-')))
                    name.remove(0, 1);
                if (argument.startsWith(QLatin1Char('-')) && name == unknown.constFirst())
                    return failure(QStringLiteral("unknown option '%1'")
                                       .arg(argument.section(QLatin1Char('='), 0, 0)));
            }
        }
        // Qt's sentence is fitted in after "jukewarden: ", so "Missing value after '--library'."
        // loses its capital and its full stop.
        QString reason = parser.errorText();
        if (reason.endsWith(QLatin1Char('.')))
            reason.chop(1);
        if (!reason.isEmpty())
            reason[0] = reason[0].toLower();
        return failure(reason);
    }
    if (parser.isSet(help)) {
        CommandLine line;
        line.action = Action::ShowHelp;
        // Qt names the program after the running file, which is not known before the
        // application object exists.
        const QString text = parser.helpText();
        // Qt's first line, the usage line, is replaced. Without a line break indexOf gives -1, and
        // mid(0) keeps the whole text.
        line.text = QStringLiteral("Usage: %1 [options]\n").arg(Program) +
                    text.mid(text.indexOf(QLatin1Char('\n')) + 1);
        return line;
    }
    if (parser.isSet(version)) {
        CommandLine line;
        line.action = Action::ShowVersion;
        line.text = QStringLiteral("%1 %2\n").arg(Program, QStringLiteral(JUKEWARDEN_VERSION));
        return line;
    }
    if (!parser.positionalArguments().isEmpty())
        return failure(QStringLiteral("unexpected argument '%1'; a library file is given with "
                                      "--library FILE")
                           .arg(parser.positionalArguments().constFirst()));
    CommandLine line;
    line.lock = parser.isSet(lock);
    // Holds the values given under both names, so `-l a.xml --library b.xml` yields two and is
    // refused rather than one silently winning.
    const QStringList files = parser.values(library);
    if (files.size() > 1)
        return failure(QStringLiteral("--library is given more than once"));
    if (!files.isEmpty()) {
        const QString& file = files.constFirst();
        // `--library=` parses well but gives an empty value.
        if (file.isEmpty())
            return failure(QStringLiteral("--library needs a FILE"));
        // By the name's own bytes: a name that is no UTF-8 is still the owner's file.
        const QByteArray name = Paths::encodeName(file);
        struct stat info {};
        if (::stat(name.constData(), &info) != 0)
            return failure(QStringLiteral("%1: no such library file").arg(file));
        // stat follows links, so a link to a regular file passes, while a folder, pipe or device
        // is refused even when readable.
        if (!S_ISREG(info.st_mode) || ::access(name.constData(), R_OK) != 0)
            return failure(QStringLiteral("%1: not a library file that can be read").arg(file));
        // Made absolute, so the name still holds if the working folder changes later: from
        // /srv/party, "../music/lib.xml" becomes "/srv/music/lib.xml".
        line.libraryFile =
            QDir::cleanPath(file.startsWith(QLatin1Char('/')) ? file : currentFolder() + file);
    }
    return line;
}
