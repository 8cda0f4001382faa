// Feeds arbitrary bytes to the version page parser and compares the version it reads, and
// the page's first line, with this jukebox's version.
#include "update/VersionReader.h"
#include "util/Utf8.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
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
