// Feeds arbitrary bytes to the version page's way in: as a whole HTTP answer (in two parts,
// split where the first byte says) to the bounded answer reader, then as a page to the parser,
// whose version, and the page's first line, are compared with this jukebox's version.
#include "update/HttpResponseReader.h"
#include "update/VersionReader.h"
#include "util/Utf8.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    {
        HttpResponseReader answer(1024);
        const std::size_t split = size > 0 ? std::min<std::size_t>(data[0], size) : 0;
        answer.feed(QByteArrayView(bytes.data(), qsizetype(split)));
        answer.feed(QByteArrayView(bytes.data() + split, qsizetype(size - split)));
        answer.connectionClosed();
        if (answer.body().size() > 1024 || (answer.isDone() && answer.status() < 100))
            __builtin_trap();
    }
    if (!isValidUtf8(bytes))
        return 0; // such a page never reaches the parser
    const VersionReader::Page page =
        VersionReader::parse(QString::fromUtf8(bytes.data(), qsizetype(bytes.size())));
    VersionReader::compareVersions(page.version, QStringLiteral("1.7"));
    const std::size_t lineEnd = std::min(bytes.find('\n'), bytes.size());
    const QString firstLine = QString::fromUtf8(bytes.data(), qsizetype(lineEnd));
    VersionReader::compareVersions(firstLine, page.version);
    return 0;
}
