// Shows an owner what the jukebox reads from an iTunes library file.
#include "library/ITunesLibrary.h"
#include "library/SearchQuery.h"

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

void print(const std::vector<SongPtr>& songs) {
    for (const SongPtr& song : songs) {
        const std::string line = field(song->name()) + '\t' + field(song->artist()) + '\t' +
                                 field(song->album()) + '\t' + std::to_string(song->duration()) +
                                 '\t' + field(song->path()) + '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
}

int usage() {
    std::fputs("usage: jukewarden-scan [--count | --search TEXT | --favorites TEXT [--or]] FILE\n",
               stderr);
    return 2;
}
} // namespace

int main(int argc, char** argv) {
    enum class Mode { List, Count, Search, Favorites } mode = Mode::List;
    QString text, file;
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
    if (!haveFile || (matchOr && mode != Mode::Favorites))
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
    }
    return 0;
}
