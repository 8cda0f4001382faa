// Shows an owner what the jukebox reads from an iTunes library file.
#include "library/ITunesLibrary.h"
#include "library/LocationResolver.h"
#include "library/SearchQuery.h"
#include "util/Paths.h"

#include <QString>

#include <cstdio>
#include <string>

namespace {
std::string field(const QString& text) {
    std::string out;
    for (char c : text.toStdString()) {
        switch (c) {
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

std::string line(const SongPtr& song) {
    return field(song->name()) + '\t' + field(song->artist()) + '\t' + field(song->album()) + '\t' +
           std::to_string(song->duration()) + '\t' + field(song->path());
}

void write(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void print(const std::vector<SongPtr>& songs) {
    for (const SongPtr& song : songs)
        write(line(song) + '\n');
}

int usage() {
    std::fputs("usage: jukewarden-scan [--count | --search TEXT | --favorites TEXT [--or]] FILE\n"
               "       jukewarden-scan (--check | --resolve) [--music-folder DIR] FILE\n",
               stderr);
    return 2;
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

int main(int argc, char** argv) {
    enum class Mode { List, Count, Search, Favorites, Check, Resolve } mode = Mode::List;
    QString text, file, musicFolder;
    bool haveMusicFolder = false;
    bool matchOr = false, haveFile = false, modeGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto takeMode = [&](Mode m) {
            if (modeGiven)
                return false;
            mode = m;
            modeGiven = true;
            return true;
        };
        if (arg == "--count") {
            if (!takeMode(Mode::Count))
                return usage();
        } else if (arg == "--search" || arg == "--favorites") {
            if (i + 1 >= argc || !takeMode(arg == "--search" ? Mode::Search : Mode::Favorites))
                return usage();
            text = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == "--check" || arg == "--resolve") {
            if (!takeMode(arg == "--check" ? Mode::Check : Mode::Resolve))
                return usage();
        } else if (arg == "--music-folder") {
            if (i + 1 >= argc || haveMusicFolder)
                return usage();
            musicFolder = QString::fromLocal8Bit(argv[++i]);
            haveMusicFolder = true;
        } else if (arg == "--or") {
            matchOr = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage();
        } else if (!haveFile) {
            file = QString::fromLocal8Bit(argv[i]);
            haveFile = true;
        } else {
            return usage();
        }
    }
    if (!haveFile || (matchOr && mode != Mode::Favorites) ||
        (haveMusicFolder && mode != Mode::Check && mode != Mode::Resolve))
        return usage();

    ITunesLibrary library;
    const int count = library.loadFile(file);
    if (library.lastLoadFailed()) {
        std::fprintf(stderr, "jukewarden-scan: %s: cannot be read or is not valid UTF-8\n",
                     file.toLocal8Bit().constData());
        return 1;
    }
    if (library.lastLoadEndedEarly())
        std::fprintf(stderr,
                     "jukewarden-scan: %s: the file ends early; only the songs read whole count\n",
                     file.toLocal8Bit().constData());
    switch (mode) {
    case Mode::List:
        print(library.songs());
        break;
    case Mode::Count:
        std::printf("%d\n", count);
        break;
    case Mode::Search:
        library.search(SearchQuery::parse(text));
        print(library.tableContents());
        break;
    case Mode::Favorites:
        print(library.findSongs(SearchQuery::parse(text), matchOr));
        break;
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
