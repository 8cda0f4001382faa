/*
 * Scans text by moving one byte offset through it, with two static helpers underneath: one
 * measures white space in UTF-8, the other searches without regard to ASCII case. The reading
 * methods work out a start past the white space, test what stands there, and store a new offset
 * once they have a match. The text is not copied, so views handed out by readUntil point into the
 * caller's buffer and last only as long as it does.
 */
#include "util/Scanner.h"

#include "util/Check.h"

#include <climits>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {
inline unsigned char asciiLower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

bool equalCaseless(const char* a, const char* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (asciiLower(static_cast<unsigned char>(a[i])) !=
            asciiLower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}
} // namespace

// Reads *p at once, so p must be before end. Bytes missing at the end count as 0, which matches no
// pattern below: a lone 0xC2 as the last byte gives 0, not 2.
std::size_t Scanner::spaceLength(const char* p, const char* end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == ' ' || (c >= '\t' && c <= '\r'))
        return 1;
    // Below 0xC2 are the other ASCII characters, continuation bytes and the lead bytes 0xC0 and
    // 0xC1, none of which begins a space.
    if (c < 0xC2)
        return 0;
    const std::size_t left = static_cast<std::size_t>(end - p);
    const auto b1 = left > 1 ? static_cast<unsigned char>(p[1]) : 0;
    const auto b2 = left > 2 ? static_cast<unsigned char>(p[2]) : 0;
    if (c == 0xC2)
        return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0; // U+0085, U+00A0
    if (c == 0xE1)
        return (b1 == 0x9A && b2 == 0x80) ? 3 : 0; // U+1680
    if (c == 0xE2) {
        if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
            return 3;                              // U+2000..U+200A, U+2028, U+2029, U+202F
        return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0; // U+205F
    }
    if (c == 0xE3)
        return (b1 == 0x80 && b2 == 0x80) ? 3 : 0; // U+3000
    return 0;
}

// An empty needle is never found, so readUntil with an empty stop takes all the rest.
std::size_t Scanner::findCaseless(std::string_view haystack, std::string_view needle) {
    const std::size_t n = needle.size();
    if (n == 0 || n > haystack.size())
        return std::string_view::npos;
    const char* h = haystack.data();
    // Also the bound that keeps the 16-byte loads inside the text. With 20 bytes and a needle of 5
    // there are 16 starts, and the load for the last needle byte covers offsets 4 to 19.
    const std::size_t starts = haystack.size() - n + 1; // number of possible starts
    std::size_t i = 0;
#ifdef __SSE2__
    // Candidates are the places where both the first and the last byte of the needle
    // match once bit 0x20 is set on both sides (which folds ASCII letters); each
    // candidate is then compared in full.
    const __m128i fold = _mm_set1_epi8(0x20);
    const __m128i first = _mm_set1_epi8(char(needle.front() | 0x20));
    const __m128i last = _mm_set1_epi8(char(needle.back() | 0x20));
    for (; i + 16 <= starts; i += 16) {
        const __m128i a =
            _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i)), fold);
        const __m128i b =
            _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + n - 1)), fold);
        unsigned mask = unsigned(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        // Each set bit is a candidate, lowest first, so the earliest match wins. Setting bit 0x20
        // also makes '[' equal to '{', which is why the full comparison is needed. The last line
        // clears the lowest bit.
        while (mask) {
            const std::size_t at = i + std::size_t(__builtin_ctz(mask));
            if (equalCaseless(h + at, needle.data(), n))
                return at;
            mask &= mask - 1;
        }
    }
#endif
    // Takes the starts left over, fewer than 16 after the vector loop, or all of them without
    // SSE2.
    for (; i < starts; ++i) {
        if (equalCaseless(h + i, needle.data(), n))
            return i;
    }
    return std::string_view::npos;
}

std::size_t Scanner::skipped(std::size_t from) const {
    const char* end = m_text.data() + m_text.size();
    while (from < m_text.size()) {
        const std::size_t n = spaceLength(m_text.data() + from, end);
        if (n == 0)
            break;
        from += n;
    }
    return from;
}

bool Scanner::readUntil(std::string_view stop, std::string_view* out) {
    const std::size_t start = skipped(m_position);
    if (start >= m_text.size())
        return false;
    const std::string_view rest = m_text.substr(start);
    std::size_t found = findCaseless(rest, stop);
    if (found == std::string_view::npos)
        found = rest.size();
    // With stop right at the cursor nothing would be taken: this fails and the cursor keeps its
    // place, even before the white space.
    if (found == 0)
        return false;
    if (out)
        *out = rest.substr(0, found);
    m_position = start + found;
    return true;
}

bool Scanner::skipLiteral(std::string_view str) {
    const std::size_t start = skipped(m_position);
    if (str.empty() || m_text.size() - start < str.size())
        return false;
    if (!equalCaseless(m_text.data() + start, str.data(), str.size()))
        return false;
    m_position = start + str.size();
    return true;
}

bool Scanner::readInt(int* out) {
    std::size_t p = skipped(m_position);
    bool negative = false;
    if (p < m_text.size() && (m_text[p] == '+' || m_text[p] == '-')) {
        negative = m_text[p] == '-';
        ++p;
    }
    const std::size_t digits = p;
    long long value = 0;
    bool overflow = false;
    while (p < m_text.size() && m_text[p] >= '0' && m_text[p] <= '9') {
        if (!overflow) {
            value = value * 10 + (m_text[p] - '0');
            // One more than INT_MAX is let through, so that -2147483648 comes out exact. Beyond
            // that the value stops growing, which keeps long long from overflowing, but the
            // remaining digits are still consumed.
            if (value > static_cast<long long>(INT_MAX) + 1)
                overflow = true;
        }
        ++p;
    }
    // A sign without digits is no number, and the cursor stays before it.
    if (p == digits)
        return false;
    if (negative)
        value = overflow ? LLONG_MIN : -value;
    if (value > INT_MAX)
        value = INT_MAX;
    if (value < INT_MIN)
        value = INT_MIN;
    if (out)
        *out = static_cast<int>(value);
    m_position = p;
    return true;
}

bool Scanner::atEnd() const {
    return skipped(m_position) >= m_text.size();
}

bool Scanner::skipPast(std::string_view text) {
    // The result is ignored because it is also false when the text already stands at the cursor;
    // skipLiteral then decides.
    readUntil(text);
    if (atEnd())
        return false;
    return skipLiteral(text);
}

// Works on the given offsets, not the cursor, but moves the cursor on success. A span of nothing
// but white space succeeds with an empty string, while stop == start fails.
bool Scanner::readBetween(std::size_t start, std::size_t stop, QString* out) {
    JW_ASSERT(out && stop >= start);
    JW_ASSERT(m_text.data() != nullptr);
    if (stop == start || stop > m_text.size())
        return false;
    const char* begin = m_text.data() + start;
    const char* end = m_text.data() + stop;
    while (begin < end) {
        const std::size_t n = spaceLength(begin, end);
        if (n == 0)
            break;
        begin += n;
    }
    // Trim the end by walking back over whole characters.
    while (end > begin) {
        // Steps back over continuation bytes to a lead byte. For "a" and U+00A0 (61 C2 A0), p
        // lands on C2, spaceLength gives 2, equal to end - p, and both bytes go.
        const char* p = end - 1;
        while (p > begin && (static_cast<unsigned char>(*p) & 0xC0) == 0x80)
            --p;
        if (spaceLength(p, end) != static_cast<std::size_t>(end - p))
            break;
        end = p;
    }
    *out = QString::fromUtf8(begin, end - begin);
    m_position = stop == m_text.size() ? stop - 1 : stop;
    return true;
}
