// Feeds arbitrary bytes to the guests' page's request reader, whole and in two parts, and reads
// every field of a request it took.
#include "guest/HttpRequest.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    HttpRequestReader whole;
    whole.feed(bytes);
    HttpRequestReader parts;
    const qsizetype half = bytes.size() / 2;
    parts.feed(bytes.first(half));
    parts.feed(bytes.sliced(half));
    if (whole.state() != parts.state())
        __builtin_trap(); // where the bytes were cut must not matter
    if (whole.state() == HttpRequestReader::State::Complete &&
        (whole.request().body != parts.request().body ||
         whole.request().path != parts.request().path))
        __builtin_trap();
    if (whole.state() == HttpRequestReader::State::Complete) {
        const HttpRequest& request = whole.request();
        if (!request.path.startsWith('/') || request.path.contains(".."))
            __builtin_trap();
        request.cookie("jw_guest");
        request.queryValue("q");
        request.form();
    }
    return 0;
}
