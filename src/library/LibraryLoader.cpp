/*
 * Reads a library file into songs, then works out where each song's file lies, on a worker thread.
 * load and find both go through start, which cancels the earlier run and gives the new one its own
 * generation number and stop flag. The worker reads the file unless find supplied the contents,
 * tests every location as written, then resolves the rest, posting a step to the application's
 * event queue after each stage. Its results reach the loader's fields only in those steps, and
 * report drops a step whose generation is out of date. The fields have no lock, so the loader must
 * live on the application object's thread.
 */
#include "LibraryLoader.h"

#include "LocationResolver.h"
#include "MappedFile.h"
#include "TrackReader.h"
#include "util/Executor.h"
#include "util/Log.h"
#include "util/Paths.h"
#include "util/Release.h"
#include "util/Utf8.h"

#include <QCoreApplication>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A library written into a FIFO is read up to this size: a writer that never ends is refused.
constexpr std::size_t MaxStreamed = std::size_t(1) << 30;

// A FIFO's bytes until its writer closes it, without ever blocking longer than a moment, so a
// stop is seen even while no writer comes.
std::optional<std::string> readStream(const QString& file, QString* error,
                                      const std::atomic_bool* stop) {
    // With O_NONBLOCK, opening a FIFO for reading returns at once instead of waiting for a writer.
    const int fd = ::open(Paths::encodeName(file).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        // Checked on every round; the poll below gives up after 100 ms, so a stop is noticed
        // within about that time.
        if (stop && stop->load()) {
            ::close(fd);
            *error = QStringLiteral("stopped");
            return std::nullopt;
        }
        pollfd waiting{fd, POLLIN, 0};
        // Until a writer first opens it a FIFO reports nothing, then data, then a hang-up.
        if (::poll(&waiting, 1, 100) <= 0)
            continue;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            bytes.append(buffer, std::size_t(got));
            // Tested after the append: exactly MaxStreamed bytes still pass, and the string can
            // overshoot by at most one buffer before it is refused.
            if (bytes.size() > MaxStreamed) {
                ::close(fd);
                *error = QStringLiteral("too large");
                return std::nullopt;
            }
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            // close may overwrite errno, so the read's own error is kept first. It has meaning
            // only when got is negative; a got of 0 is the writer's hang-up and ends the read
            // normally.
            const int saved = errno;
            ::close(fd);
            if (got < 0) {
                *error = QString::fromLocal8Bit(std::strerror(saved));
                return std::nullopt;
            }
            return bytes;
        }
    }
}
} // namespace

LibraryLoader::LibraryLoader(QObject* parent) : QObject(parent) {}

LibraryLoader::~LibraryLoader() {
    if (m_stop)
        m_stop->store(true); // a load under way is forgotten, never waited for
    // Workers hold only weak pointers to this, so a step still queued finds nothing to lock and
    // does nothing.
    m_alive.reset();
}

QString LibraryLoader::volumePrefix(const QString& file) {
    QStringList components = file.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (file.startsWith(QLatin1Char('/')))
        components.prepend(QStringLiteral("/"));
    if (components.size() > 3 && components[1] == QLatin1String("Volumes"))
        return QStringLiteral("file://localhost/Volumes/") +
               QString::fromLatin1(QUrl::toPercentEncoding(components[2])) + QLatin1Char('/');
    return {};
}

std::optional<LibraryContents> LibraryLoader::readBytes(std::string_view bytes,
                                                        const QString& prefix, QString* error) {
    static const QString localRoot = QStringLiteral("file://localhost/");
    if (!isValidUtf8(bytes)) {
        if (error)
            *error = QStringLiteral("not valid UTF-8");
        return std::nullopt;
    }
    TrackReader::Result result = TrackReader::read(bytes);
    auto songs = std::make_shared<std::vector<SongPtr>>();
    songs->reserve(result.songs.size());
    // Locations are rewritten here, before the list is shared as const with other threads.
    for (std::shared_ptr<Song>& song : result.songs) {
        if (!prefix.isEmpty())
            song->replacePrefix(localRoot, prefix);
        songs->push_back(std::move(song));
    }
    LibraryContents contents;
    contents.songs = std::move(songs);
    contents.endedEarly = result.endedEarly;
    contents.musicFolder = QString::fromStdString(result.musicFolder);
    return contents;
}

// error must not be null here, unlike in readBytes. stop is consulted only while a FIFO is read; a
// regular file is read to its end.
std::optional<LibraryContents> LibraryLoader::read(const QString& file, QString* error,
                                                   bool streams, const std::atomic_bool* stop) {
    // A FIFO's bytes as they come, or a regular file's where they lie.
    std::optional<std::string> streamed;
    std::optional<MappedFile> mapped;
    // Only a view: streamed or mapped owns the bytes, so both are declared outside the branches
    // and outlive the parsing.
    std::string_view bytes;
    struct stat info {};
    if (streams && ::stat(Paths::encodeName(file).constData(), &info) == 0 &&
        S_ISFIFO(info.st_mode)) {
        streamed = readStream(file, error, stop);
        if (!streamed)
            return std::nullopt;
        bytes = *streamed;
    } else {
        mapped.emplace(file);
        if (!mapped->readable()) {
            *error = mapped->error();
            return std::nullopt;
        }
        bytes = mapped->bytes();
    }
    std::optional<LibraryContents> contents = readBytes(bytes, volumePrefix(file), error);
    // Read while it was being written: what was read may be neither the old file nor the new.
    if (contents && mapped && mapped->changed()) {
        *error = QStringLiteral("the file changed while it was read");
        return std::nullopt;
    }
    return contents;
}

void LibraryLoader::cancel() {
    if (m_stop)
        m_stop->store(true);
    // Drops only the loader's share of the flag. The old worker keeps its own, which stays raised,
    // while start makes a fresh one for the next load.
    m_stop.reset();
    // The flag cannot recall steps already queued; the new number makes report discard them.
    ++m_generation;
    m_loading = false;
    m_walk.reset();
    m_loadAgain = false;
}

void LibraryLoader::report(quint64 generation, std::function<void()> step) {
    if (generation == m_generation)
        step();
}

void LibraryLoader::load(const QString& file, const QString& musicFolder) {
    if (m_loading && walkSeemsStuck() && !file.isEmpty() && m_walk->file == file &&
        m_walk->musicFolder == musicFolder) {
        m_loadAgain = true;
        // Queued, so load returns before any signal, as with a fresh load. The loader is the
        // context object, so Qt discards the call if the loader is destroyed first.
        QMetaObject::invokeMethod(
            this,
            [this, generation = m_generation] {
                report(generation, [this] {
                    if (!m_walk)
                        return;
                    // A copy, because a slot connected to loaded may start or cancel a load, which
                    // resets m_walk.
                    const Walk walk = *m_walk;
                    emit loaded(walk.contents);
                    emit foundAsWritten(walk.asWritten);
                });
            },
            Qt::QueuedConnection);
        return;
    }
    start(file, std::nullopt, musicFolder);
}

void LibraryLoader::find(const LibraryContents& contents, const QString& musicFolder) {
    start(QString(), contents, musicFolder);
}

void LibraryLoader::start(const QString& file, std::optional<LibraryContents> read,
                          const QString& musicFolder) {
    cancel();
    // Taken after cancel has raised it: if the previous load ran as 4, this one is 5 and late
    // steps of 4 no longer match.
    const quint64 generation = m_generation;
    m_stop = std::make_shared<std::atomic_bool>(false);
    m_loading = true;
    // A music folder on a share may hang the search for good: it is then left behind.
    Executor::mayHang([alive = std::weak_ptr<LibraryLoader*>(m_alive), stop = m_stop, hook = m_hook,
                       generation, file, contents = std::move(read), musicFolder]() mutable {
        // Hands a step to the loader on its own thread, where it is destroyed: alive cannot
        // expire while the step runs there.
        const auto post = [&](std::function<void(LibraryLoader*)> step) {
            if (stop->load() || !QCoreApplication::instance())
                return;
            // Posted to the application object because the worker cannot know whether the loader
            // still exists; alive is locked only once the step runs.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [alive, generation, step = std::move(step)] {
                    if (const std::shared_ptr<LibraryLoader*> loader = alive.lock())
                        (*loader)->report(generation, [&] { step(*loader); });
                },
                Qt::QueuedConnection);
        };
        if (!contents) {
            QString error;
            contents = LibraryLoader::read(file, &error, true, stop.get());
            if (!contents) {
                post([error](LibraryLoader* loader) {
                    loader->m_loading = false;
                    emit loader->failed(error);
                });
                return;
            }
            // The copy shares the song list by pointer, so the worker can go on using its own
            // contents.
            post([read = *contents](LibraryLoader* loader) { emit loader->loaded(read); });
        }
        // First the songs whose files lie where their locations say: a stat each, no folder
        // walked.
        auto asWritten = std::make_shared<QSet<QByteArray>>();
        for (const SongPtr& song : *contents->songs) {
            if (stop->load())
                return;
            if (!LocationResolver::asWrittenFile(song->path()).isEmpty())
                asWritten->insert(song->pathUtf8());
        }
        // The set is shared with the worker from here on, so neither side may change it; later
        // finds go into a separate SongFiles.
        post([asWritten, file, musicFolder, read = *contents](LibraryLoader* loader) {
            // find passes no file name and so records no walk: a load that follows it always
            // starts afresh.
            if (!file.isEmpty()) {
                loader->m_walk = Walk{file, musicFolder, read, *asWritten, {}};
                loader->m_walk->since.start();
            }
            emit loader->foundAsWritten(*asWritten);
        });
        if (hook)
            hook();

        auto files = std::make_shared<SongFiles>();
        {
            LocationResolver resolver(musicFolder, contents->musicFolder);
            // A stop cuts the folder walk short and leaves songs looking missing. That result is
            // never reported, since the loop and post both check the same flag afterwards.
            resolver.setStop(stop);
            for (const SongPtr& song : *contents->songs) {
                if (stop->load())
                    return;
                if (asWritten->contains(song->pathUtf8())) {
                    files->asWritten.insert(song->pathUtf8());
                    continue;
                }
                const LocationResolver::Result found = resolver.resolve(song->path());
                // Also the outcome when several files fit equally well (Ambiguous): such a song
                // counts as missing. Two songs sharing one lost location make one entry in nowhere
                // but two in missing.
                if (found.file.isEmpty()) {
                    files->nowhere.insert(song->pathUtf8());
                    files->missing.push_back(song.get());
                } else if (found.how == LocationResolver::How::AsWritten) {
                    // The file turned up at its written location after the first pass, so this set
                    // can hold more than foundAsWritten reported.
                    files->asWritten.insert(song->pathUtf8());
                } else {
                    files->elsewhere.insert(song->pathUtf8(), found.file);
                }
            }
        }
        returnFreedMemory(); // the folder's index is gone
        std::sort(files->missing.begin(), files->missing.end());
        // The missing songs are pointed at, not held: the songs go along until reported.
        post([files, songs = contents->songs, file, musicFolder](LibraryLoader* loader) {
            // State is cleared before the signal, so a slot sees the load as finished and may
            // start another.
            loader->m_loading = false;
            loader->m_walk.reset();
            const bool again = std::exchange(loader->m_loadAgain, false);
            qCDebug(logLibrary) << "files found:" << files->asWritten.size() << "as written,"
                                << files->elsewhere.size() << "elsewhere," << files->nowhere.size()
                                << "nowhere";
            emit loader->locationsResolved(*files);
            // If a slot has just started its own load, that one stands; repeating this file would
            // cancel it.
            if (again && !loader->m_loading)
                loader->load(file, musicFolder); // what changed in the file meanwhile
        });
    });
}
