#pragma once

#include <QString>

#include <cstddef>
#include <string_view>

// A cursor over UTF-8 text, borrowed from the caller, who keeps it alive while the
// scanner is in use. Every scan first passes over white space and line breaks at the
// cursor (the Unicode space separators, tab, line feed, vertical tab, form feed,
// carriage return, U+0085, U+2028 and U+2029). Literal strings are compared without
// regard to the case of ASCII letters; every string the jukebox scans for is ASCII.
// Positions are byte offsets into the text. A failed scan leaves the cursor where it was.
class Scanner {
public:
    explicit Scanner(std::string_view text) : m_text(text) {}

    // Takes the text up to the first occurrence of stop (or to the end) into out, if
    // given; succeeds only when at least one character was taken.
    bool readUntil(std::string_view stop, std::string_view* out = nullptr);
    // Moves past str when the text at the cursor begins with it.
    bool skipLiteral(std::string_view str);
    // An optional sign and a run of decimal digits, clamped to the ends of int.
    bool readInt(int* out);
    // True when nothing but white space and line breaks follows the cursor.
    bool atEnd() const;

    std::size_t position() const { return m_position; }
    void setPosition(std::size_t position) { m_position = position; }

    // Moves the cursor just past the next occurrence of text.
    bool skipPast(std::string_view text);
    // Takes the text between two positions, trimmed of white space and line breaks.
    // Throws when out is null or stop < start.
    bool readBetween(std::size_t start, std::size_t stop, QString* out);

    // Length in bytes of the white space or line break that starts at p, or 0.
    static std::size_t spaceLength(const char* p, const char* end);
    // Position of the first case-insensitive occurrence of needle in haystack, or npos.
    static std::size_t findCaseless(std::string_view haystack, std::string_view needle);

private:
    std::size_t skipped(std::size_t from) const;

    std::string_view m_text;
    std::size_t m_position = 0;
};
