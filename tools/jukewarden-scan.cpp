// Shows an owner what the jukebox reads from an iTunes library file.
#include "library/ITunesLibrary.h"
#include "library/LocationResolver.h"
#include "library/SearchQuery.h"
#include "util/Paths.h"

#include <QString>
#include <QThreadPool>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
// Keeps a song on one line and its columns apart: a raw tab or line break inside a name would
// otherwise look like a separator. A name made of A, a tab and B comes out as A\tB, with a
// backslash and a letter t in place of the tab.
std::string field(const QString& text) {
    std::string out;
    for (char c : Paths::encodeName(text)) {
        switch (c) {
        // The backslash is escaped too, so a name that really holds a backslash and a t comes out
        // as \\t and can't be mistaken for an escaped tab.
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Ends without a line break, so that resolve() can add its sixth column before closing the line.
// The duration is a plain number and needs no escaping.
std::string line(const SongPtr& song) {
    return field(song->name()) + '\t' + field(song->artist()) + '\t' + field(song->album()) + '\t' +
           std::to_string(song->duration()) + '\t' + field(song->path());
}

// The result of fwrite is not looked at here: a failed write leaves the stream's error flag set,
// and finishOutput() reads it once at the end.
void write(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void print(const std::vector<SongPtr>& songs) {
    for (const SongPtr& song : songs)
        write(line(song) + '\n');
}

const char* const Usage =
    "usage: jukewarden-scan [--count | --search TEXT | --favorites TEXT [--or]] FILE\n"
    "       jukewarden-scan (--check | --resolve) [--music-folder DIR] FILE\n";

const char* const OneMode =
    "only one of --count, --search, --favorites, --check and --resolve can be given";

// A wrong command line: the usage, then what was wrong.
int usage(const std::string& reason) {
    // Goes to stderr, so a script reading the song lines from standard output never takes the
    // usage for data. Usage ends in a line break, which puts the reason on its own last line.
    std::fprintf(stderr, "%sjukewarden-scan: %s\n", Usage, reason.c_str());
    return 2;
}

int help() {
    std::fputs(Usage, stdout);
    std::fputs(
        "\n"
        "Shows what the jukebox reads from an iTunes or Music library file (its XML export).\n"
        "\n"
        "  (no mode)            every song, one line each\n"
        "  --count              the number of songs\n"
        "  --search TEXT        the songs the jukebox's search for TEXT shows\n"
        "  --favorites TEXT     the songs the favourites TEXT pick (every word; with --or,\n"
        "                       any word)\n"
        "  --check              the songs whose file is not found here, then a summary;\n"
        "                       exit code 4 when some are not found\n"
        "  --resolve            every song with the file it plays from here\n"
        "  --music-folder DIR   where the library's music lies here (default: the library\n"
        "                       file's folder, or the whole disk it lies on)\n"
        "  -h, --help           show this help\n"
        "  -v, --version        show the version\n"
        "\n"
        "A song's line holds name, artist, album, length in ms and location, separated by\n"
        "tabs (--resolve adds the local file); a tab, line break or backslash in a field\n"
        "reads \\t, \\n or \\\\. Exit codes: 0 done, 1 the file cannot be read, 2 a wrong\n"
        "command line, 4 songs not found (--check).\n",
        stdout);
    return 0;
}

// Where each song's file lies here, as the jukebox looks for it. --check prints the songs not
// found and a summary, and answers 4 when some are not found; --resolve prints every song with
// its local file (empty when not found) as a sixth column.
int resolve(const ITunesLibrary& library, const QString& musicFolder, bool check) {
    LocationResolver resolver(musicFolder, library.musicFolder());
    int found = 0;
    const int total = int(library.songs().size());
    for (const SongPtr& song : library.songs()) {
        const LocationResolver::Result result = resolver.resolve(song->path());
        // Adds 1 for a file found and 0 for an empty result. With 8 of 10 songs found, --check
        // reports "resolved 8 of 10, not found 2" and returns 4; an empty library gives 0 of 0 and
        // returns 0.
        found += !result.file.isEmpty();
        if (!check)
            write(line(song) + '\t' + field(result.file) + '\n');
        else if (result.file.isEmpty())
            write(line(song) + '\n');
    }
    if (!check)
        return 0;
    write("resolved " + std::to_string(found) + " of " + std::to_string(total) + ", not found " +
          std::to_string(total - found) + '\n');
    return found == total ? 0 : 4;
}
} // namespace

// What was written reached standard output, or the run fails: a full disk or a closed output
// is no success.
static int finishOutput(int status) {
    // The flush comes first because buffered text may only fail when it is pushed out; ferror then
    // catches a write that failed earlier even if this last flush succeeds. Either failure
    // replaces the status, including the 4 of --check, with 1.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return status;
    std::fprintf(stderr, "jukewarden-scan: the output could not be written: %s\n",
                 std::strerror(errno));
    return 1;
}

static int run(int argc, char** argv) {
    enum class Mode { List, Count, Search, Favorites, Check, Resolve } mode = Mode::List;
    QString text, file, musicFolder;
    bool haveMusicFolder = false;
    bool matchOr = false, haveFile = false, modeGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Accepts the first mode and refuses a second one, even the same one again: "--count
        // --count" is a usage error.
        auto takeMode = [&](Mode m) {
            if (modeGiven)
                return false;
            mode = m;
            modeGiven = true;
            return true;
        };
        // Arguments are handled from left to right and this one ends the run at once. "--help
        // --bogus" shows the help, while "--bogus --help" fails with 2.
        if (arg == "--help" || arg == "-h") {
            return help();
        } else if (arg == "--version" || arg == "-v") {
            std::printf("jukewarden-scan %s\n", JUKEWARDEN_VERSION);
            return 0;
        } else if (arg == "--count") {
            if (!takeMode(Mode::Count))
                return usage(OneMode);
        } else if (arg == "--search" || arg == "--favorites") {
            // The word after the option is taken as it stands, so "--search --count" searches for
            // the text "--count". The bound is tested before ++i below steps onto that word.
            if (i + 1 >= argc)
                return usage(arg + " needs a TEXT");
            if (!takeMode(arg == "--search" ? Mode::Search : Mode::Favorites))
                return usage(OneMode);
            text = Paths::decodeName(argv[++i]);
        } else if (arg == "--check" || arg == "--resolve") {
            if (!takeMode(arg == "--check" ? Mode::Check : Mode::Resolve))
                return usage(OneMode);
        } else if (arg == "--music-folder") {
            if (i + 1 >= argc)
                return usage("--music-folder needs a DIR");
            // A flag of its own, not a test for an empty musicFolder, so an empty DIR also counts
            // as given.
            if (haveMusicFolder)
                return usage("--music-folder is given more than once");
            musicFolder = Paths::decodeName(argv[++i]);
            haveMusicFolder = true;
        } else if (arg == "--or") {
            matchOr = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is not an option and falls through to the FILE branch. A file whose name
            // starts with a dash has to be given with a path before it, such as ./-name.
            return usage("unknown option '" + arg + "'");
        } else if (!haveFile) {
            file = Paths::decodeName(argv[i]);
            haveFile = true;
        } else {
            return usage("one library FILE only");
        }
    }
    // These combinations can only be judged after the loop, since options may come in any order:
    // "--or --favorites TEXT" is as good as the reverse.
    if (!haveFile)
        return usage("no library FILE given");
    if (matchOr && mode != Mode::Favorites)
        return usage("--or goes with --favorites only");
    if (haveMusicFolder && mode != Mode::Check && mode != Mode::Resolve)
        return usage("--music-folder goes with --check or --resolve only");

    // Local to run(), so it is destroyed on return, before main() waits for the thread pool. Keep
    // it from outliving run(), or that wait would come before the songs are let go.
    ITunesLibrary library;
    const int count = library.loadFile(file);
    if (library.lastLoadFailed()) {
        std::fprintf(stderr, "jukewarden-scan: %s: cannot be read or is not valid UTF-8\n",
                     Paths::encodeName(file).constData());
        return 1;
    }
    // Only a warning on stderr: the mode still runs on the songs that were read, and the exit
    // status stays what the mode makes it.
    if (library.lastLoadEndedEarly())
        std::fprintf(stderr,
                     "jukewarden-scan: %s: the file ends early; only the songs read whole count\n",
                     Paths::encodeName(file).constData());
    switch (mode) {
    case Mode::List:
        print(library.songs());
        break;
    case Mode::Count:
        std::printf("%d\n", count);
        break;
    case Mode::Search:
        // The search leaves its matches in the library, and tableContents() reads them back, so
        // the order matters. findSongs() below hands its matches over directly.
        library.search(SearchQuery::parse(text));
        print(library.tableContents());
        break;
    case Mode::Favorites:
        print(library.findSongs(SearchQuery::parse(text), matchOr));
        break;
    // Both modes share one call and differ in its last argument; their status comes from
    // resolve(), not from the return below.
    case Mode::Check:
    case Mode::Resolve:
        // As the jukebox does: without a music folder, the library file's own folder.
        return resolve(library,
                       haveMusicFolder ? Paths::expandTilde(musicFolder)
                                       : LocationResolver::defaultMusicFolder(file),
                       mode == Mode::Check);
    }
    return 0;
}

int main(int argc, char** argv) {
    const int status = run(argc, argv);
    // The library lets go of its songs on a worker: done before the process ends, so no thread
    // is still starting as it exits.
    QThreadPool::globalInstance()->waitForDone();
    // Comes last, after everything has been printed, so that its flush covers the whole output,
    // help and version included.
    return finishOutput(status);
}
