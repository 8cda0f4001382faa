/*
 * Checks UTF-8 by stepping from one sequence to the next. The validator skips blocks of pure ASCII
 * and asks the length function about the rest; a length of 0 ends the check. An empty text is
 * valid.
 */
#include "util/Utf8.h"

#include <cstdint>
#include <cstring>

int utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = *p;
    if (c < 0x80)
        return 1;
    int length;
    // Narrowing the second byte is enough to keep out the forbidden forms: ED A0 80 would be
    // U+D800, and A0 is above the 9F allowed after ED.
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0)
            low = 0xA0; // overlong
        else if (c == 0xED)
            high = 0x9F; // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            low = 0x90; // overlong
        else if (c == 0xF4)
            high = 0x8F; // above U+10FFFF
    } else {
        return 0;
    }
    // The length is tested first, so a sequence cut off by end is refused without reading past it.
    if (end - p < length || p[1] < low || p[1] > high)
        return 0;
    for (int i = 2; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    }
    return length;
}

bool isValidUtf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // Fast paths: 32, then eight ASCII bytes at a time.
        if (end - p >= 32) {
            std::uint64_t words[4];
            std::memcpy(words, p, 32);
            // A byte of 0x80 or more has its top bit set, and one such bit survives the OR.
            if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) == 0) {
                p += 32;
                continue;
            }
        }
        if (end - p >= 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, p, 8);
            if ((chunk & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        const int length = utf8SequenceLength(p, end);
        if (length == 0)
            return false;
        p += length;
    }
    return true;
}
