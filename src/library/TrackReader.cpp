#include "TrackReader.h"

#include "util/Scanner.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

namespace {
enum class Kind { Open, Close, Empty, End };

struct Tag {
    Kind kind = Kind::End;
    std::string_view name;
    const char* begin = nullptr; // where the tag starts
};

bool equalsCaseless(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x + ('a' - 'A'));
        if (y >= 'A' && y <= 'Z')
            y = char(y + ('a' - 'A'));
        if (x != y)
            return false;
    }
    return true;
}

bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The first c in [p, end), or null. Most of what lies between a library's tags is a few
// characters: they are looked at eight at a time, and only a longer stretch goes to memchr,
// whose setup costs more than such a short look.
const char* find(const char* p, const char* end, char c) {
    constexpr std::uint64_t Ones = 0x0101010101010101ULL;
    constexpr std::uint64_t Highs = 0x8080808080808080ULL;
    const std::uint64_t pattern = Ones * std::uint8_t(c);
    const char* near = end - p > 64 ? p + 64 : end;
    for (; std::endian::native == std::endian::little && near - p >= 8; p += 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        word ^= pattern; // the bytes equal to c are now zero
        // The lowest byte flagged, the first in memory, is the first zero one: a borrow only
        // runs upwards from one.
        if (const std::uint64_t zeros = (word - Ones) & ~word & Highs)
            return p + (std::countr_zero(zeros) >> 3);
    }
    for (; p < near; ++p) {
        if (*p == c)
            return p;
    }
    return p < end ? static_cast<const char*>(std::memchr(p, c, std::size_t(end - p))) : nullptr;
}

// Whether text holds an entity or markup to decode ("&" or "<"). By hand: find_first_of looks
// each character up in the set with memchr.
bool needsDecoding(std::string_view text) {
    for (const char c : text) {
        if (c == '&' || c == '<')
            return true;
    }
    return false;
}

// Walks the element tags of an XML text; text, comments, processing instructions,
// declarations and CDATA sections between them are passed over.
class Cursor {
public:
    explicit Cursor(std::string_view text) : m_p(text.data()), m_end(text.data() + text.size()) {}
    const char* position() const { return m_p; }

    // The next element tag; End when the text ends before one is complete.
    Tag next() {
        for (;;) {
            const char* lt = find(m_p, m_end, '<');
            if (!lt)
                return end();
            const std::string_view rest(lt, std::size_t(m_end - lt));
            if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '?')) {
                std::size_t close;
                if (rest.starts_with("<!--"))
                    close = after(rest, "-->", 4);
                else if (rest.starts_with("<![CDATA["))
                    close = after(rest, "]]>", 9);
                else if (rest[1] == '?')
                    close = after(rest, "?>", 2);
                else
                    close = afterDeclaration(rest);
                if (close == std::string_view::npos)
                    return end();
                m_p = lt + close;
                continue;
            }
            const char* gt = find(lt, m_end, '>');
            if (!gt)
                return end();
            m_p = gt + 1;
            if (rest.size() > 1 && rest[1] == '/') {
                const char* name = lt + 2;
                const char* nameEnd = gt;
                while (nameEnd > name && isXmlSpace(nameEnd[-1]))
                    --nameEnd;
                return {Kind::Close, std::string_view(name, std::size_t(nameEnd - name)), lt};
            }
            const char* nameEnd = lt + 1;
            while (nameEnd < gt && !isXmlSpace(*nameEnd) && *nameEnd != '/')
                ++nameEnd;
            const bool empty = gt[-1] == '/' && gt - 1 > lt;
            return {empty ? Kind::Empty : Kind::Open,
                    std::string_view(lt + 1, std::size_t(nameEnd - lt - 1)), lt};
        }
    }

private:
    Tag end() {
        m_p = m_end;
        return {};
    }
    static std::size_t after(std::string_view rest, std::string_view close, std::size_t from) {
        const std::size_t at = rest.find(close, from);
        return at == std::string_view::npos ? at : at + close.size();
    }
    // <!DOCTYPE ...>, with an internal subset in brackets that may hold ">".
    static std::size_t afterDeclaration(std::string_view rest) {
        const std::size_t gt = rest.find('>');
        const std::size_t bracket = rest.find('[');
        if (bracket != std::string_view::npos && bracket < gt)
            return after(rest, "]>", bracket);
        return gt == std::string_view::npos ? gt : gt + 1;
    }

    const char* m_p;
    const char* m_end;
};

// Passes over the value that starts with this tag; false when the text ends inside it.
bool skipValue(Cursor& cursor, const Tag& open) {
    if (open.kind != Kind::Open)
        return open.kind == Kind::Empty;
    for (int depth = 1; depth > 0;) {
        const Tag tag = cursor.next();
        if (tag.kind == Kind::End)
            return false;
        if (tag.kind == Kind::Open)
            ++depth;
        else if (tag.kind == Kind::Close)
            --depth;
    }
    return true;
}

enum class Content { Ok, Malformed, Ended };

// The raw text of an element of text (a key, a string, an integer) up to its end tag.
Content content(Cursor& cursor, const Tag& open, std::string_view* raw) {
    if (open.kind == Kind::Empty) {
        *raw = {};
        return Content::Ok;
    }
    const char* start = cursor.position();
    const Tag close = cursor.next();
    if (close.kind == Kind::End)
        return Content::Ended;
    if (close.kind != Kind::Close || !equalsCaseless(close.name, open.name))
        return Content::Malformed;
    *raw = std::string_view(start, std::size_t(close.begin - start));
    return Content::Ok;
}

void appendCodePoint(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

bool isXmlChar(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The entity at the start of text ("&amp;", "&#60;", "&#x1F600;") as UTF-8 into out, and
// its length; 0 for anything that is no entity, which then stays as it is written.
std::size_t decodeEntity(std::string_view text, std::string& out) {
    const std::size_t semicolon = text.find(';', 1);
    if (semicolon == std::string_view::npos || semicolon > 12)
        return 0;
    const std::string_view name = text.substr(1, semicolon - 1);
    static constexpr std::pair<std::string_view, char> Named[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [entity, c] : Named) {
        if (name == entity) {
            out += c;
            return semicolon + 1;
        }
    }
    if (name.size() < 2 || name[0] != '#')
        return 0;
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty())
        return 0;
    char32_t value = 0;
    for (char d : digits) {
        int v;
        if (d >= '0' && d <= '9')
            v = d - '0';
        else if (hex && d >= 'a' && d <= 'f')
            v = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F')
            v = d - 'A' + 10;
        else
            return 0;
        value = value * (hex ? 16 : 10) + char32_t(v);
        if (value > 0x10FFFF)
            return 0;
    }
    if (!isXmlChar(value))
        return 0;
    appendCodePoint(out, value);
    return semicolon + 1;
}

std::string_view withoutLeadingSpace(std::string_view text) {
    std::size_t start = 0;
    for (std::size_t n;
         start < text.size() &&
         (n = Scanner::spaceLength(text.data() + start, text.data() + text.size())) > 0;)
        start += n;
    return text.substr(start);
}

// The text of a value: entities decoded, CDATA sections taken as they are, comments left
// out, white space at the start dropped. Points into raw when nothing needed decoding, else
// into storage.
std::string_view decodeText(std::string_view raw, std::string& storage) {
    raw = withoutLeadingSpace(raw);
    if (!needsDecoding(raw))
        return raw;
    storage.clear();
    for (std::size_t i = 0; i < raw.size();) {
        const char c = raw[i];
        if (c == '&') {
            const std::size_t used = decodeEntity(raw.substr(i), storage);
            if (used == 0) {
                storage += c;
                ++i;
            } else {
                i += used;
            }
        } else if (c == '<' && raw.substr(i).starts_with("<![CDATA[")) {
            const std::size_t end = std::min(raw.find("]]>", i + 9), raw.size());
            storage.append(raw.substr(i + 9, end - i - 9));
            i = std::min(end + 3, raw.size());
        } else if (c == '<' && raw.substr(i).starts_with("<!--")) {
            i = std::min(raw.find("-->", i + 4), raw.size() - 3) + 3;
        } else {
            storage += c;
            ++i;
        }
    }
    // CDATA or a comment may have begun the value with white space.
    return withoutLeadingSpace(storage);
}

// An optional sign and decimal digits after white space, clamped to int.
bool parseInt(std::string_view text, int* out) {
    Scanner scanner(text);
    return scanner.readInt(out);
}

enum Field { Name, Artist, Album, Location, FieldCount };

class Reader {
public:
    explicit Reader(std::string_view bytes) : m_cursor(bytes) {}

    TrackReader::Result read() {
        // The root dictionary is the first one.
        Tag tag;
        do
            tag = m_cursor.next();
        while (tag.kind != Kind::End && !(tag.kind == Kind::Open && is(tag, "dict")));
        if (tag.kind == Kind::End)
            return std::move(m_result);
        std::string_view key;
        Tag value;
        while (pair(&key, &value) == Step::Pair) {
            if (equalsCaseless(key, "Tracks") && value.kind == Kind::Open && is(value, "dict")) {
                readTracks();
                break;
            }
            if (equalsCaseless(key, "Music Folder") && is(value, "string")) {
                std::string_view raw;
                const Content got = content(m_cursor, value, &raw);
                if (got != Content::Ok) {
                    stop(got == Content::Ended);
                    break;
                }
                m_result.musicFolder = std::string(decodeText(raw, m_keyStorage));
                continue;
            }
            if (!skipValue(m_cursor, value)) {
                stop(true);
                break;
            }
        }
        return std::move(m_result);
    }

private:
    static bool is(const Tag& tag, std::string_view name) { return equalsCaseless(tag.name, name); }

    enum class Step { Pair, DictEnd, Stop };

    // The next key of a dictionary and the tag that starts its value. Stop when the text ends
    // (endedEarly is then set) or is no dictionary.
    Step pair(std::string_view* key, Tag* value) {
        const Tag open = m_cursor.next();
        if (open.kind == Kind::Close)
            return Step::DictEnd;
        if (open.kind == Kind::End)
            return stop(true);
        if (!is(open, "key"))
            return stop(false);
        std::string_view raw;
        const Content got = content(m_cursor, open, &raw);
        if (got != Content::Ok)
            return stop(got == Content::Ended);
        *key = needsDecoding(raw) ? decodeText(raw, m_keyStorage) : raw;
        *value = m_cursor.next();
        if (value->kind == Kind::End)
            return stop(true);
        return value->kind == Kind::Close ? stop(false) : Step::Pair;
    }

    Step stop(bool ended) {
        m_result.endedEarly = m_result.endedEarly || ended;
        return Step::Stop;
    }

    void readTracks() {
        std::string_view key;
        Tag value;
        for (Step step; (step = pair(&key, &value)) == Step::Pair;) {
            if (value.kind == Kind::Open && is(value, "dict")) {
                if (!readTrack())
                    return;
            } else if (!skipValue(m_cursor, value)) {
                stop(true);
                return;
            }
        }
    }

    // One track's dictionary, a song when it has what a song needs; false when the text ends
    // inside it or it is no dictionary.
    bool readTrack() {
        static constexpr std::string_view Keys[FieldCount] = {"Name", "Artist", "Album",
                                                              "Location"};
        std::string_view raw[FieldCount];
        bool have[FieldCount] = {};
        int duration = 0;
        bool haveTime = false;
        int adjustment = 0, normalization = 0;
        std::string_view key;
        Tag value;
        Step step;
        while ((step = pair(&key, &value)) == Step::Pair) {
            int field = -1;
            for (int f = 0; f < FieldCount && field < 0; ++f) {
                if (equalsCaseless(key, Keys[f]))
                    field = f;
            }
            Content got = Content::Ok;
            if (field >= 0 && is(value, "string")) {
                got = content(m_cursor, value, &raw[field]);
                have[field] = true;
            } else if (equalsCaseless(key, "Total Time") && is(value, "integer")) {
                std::string_view digits;
                got = content(m_cursor, value, &digits);
                haveTime = got == Content::Ok && parseInt(digits, &duration);
            } else if ((equalsCaseless(key, "Volume Adjustment") ||
                        equalsCaseless(key, "Normalization")) &&
                       is(value, "integer")) {
                std::string_view digits;
                got = content(m_cursor, value, &digits);
                int number = 0;
                if (got == Content::Ok && parseInt(digits, &number))
                    (equalsCaseless(key, "Normalization") ? normalization : adjustment) = number;
            } else if (!skipValue(m_cursor, value)) {
                got = Content::Ended;
            }
            if (got != Content::Ok) {
                stop(got == Content::Ended);
                return false;
            }
        }
        if (step == Step::Stop)
            return false;
        if (!have[Name] || !have[Artist] || !have[Location] || !haveTime)
            return true;
        Song::Utf8Fields fields;
        fields.name = decodeText(raw[Name], m_storage[Name]);
        fields.artist = decodeText(raw[Artist], m_storage[Artist]);
        fields.album = have[Album] ? decodeText(raw[Album], m_storage[Album]) : std::string_view();
        fields.path = decodeText(raw[Location], m_storage[Location]);
        if (fields.name.empty() || fields.artist.empty() || fields.path.empty())
            return true;
        auto song = std::make_shared<Song>(fields, duration);
        if (adjustment != 0 || normalization > 0)
            song->setLevels(adjustment, quint32(std::max(0, normalization)));
        m_result.songs.push_back(std::move(song));
        return true;
    }

    Cursor m_cursor;
    TrackReader::Result m_result;
    std::string m_storage[FieldCount];
    std::string m_keyStorage;
};
} // namespace

TrackReader::Result TrackReader::read(std::string_view bytes) {
    return Reader(bytes).read();
}
