// Feeds arbitrary bytes to the library reader, then uses the first line as the guests'
// search text and as favourite keywords, and sorts by every column.
#include "library/ITunesLibrary.h"
#include "library/SearchQuery.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ITunesLibrary library;
    library.loadBytes(bytes, QStringLiteral("file://localhost/Volumes/Fuzz/"));
    const std::size_t lineEnd = bytes.find('\n');
    const QString text = QString::fromUtf8(bytes.substr(0, lineEnd).data(),
                                           qsizetype(std::min(lineEnd, bytes.size())));
    const QStringList terms = SearchQuery::parse(text);
    library.search(terms);
    for (const char* key : {"name", "name", "artist", "album"})
        library.setSortOrder(QString::fromLatin1(key));
    library.search({});
    library.findSongs(terms, true);
    library.findSongs(terms, false);
    for (int row = 0; row < library.tableCount(); ++row)
        library.data(library.index(row, 1));
    return 0;
}
