/*
 * Builds a made-up iTunes library as one XML string and can save it to disk, which gives the
 * benchmarks libraries of a chosen size. Songs draw on two random generators: one restarted from
 * the album's number, so that the twelve songs of an album agree, and one that runs through the
 * whole file for each song's own values. Small helpers pick the words, escape the file paths and
 * write the plist entries. A second pass lists the same track ids in a playlist, so both passes
 * must number the songs alike.
 */
#include "LibraryGenerator.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <random>

namespace {
// The library benchmarks type "midnight", "love night" and "blue moon" into the search field, so a
// change to these words changes how many songs they find.
constexpr std::array Words = {"Love",     "Night",   "Blue",   "Heart",
                              "Fire",     "Rain",    "Dream",  "Dance",
                              "Summer",   "Road",    "Gold",   "River",
                              "Moon",     "Sun",     "Time",   "City",
                              "Angel",    "Stone",   "Wild",   "Free",
                              "Silver",   "Shadow",  "Light",  "Ocean",
                              "Thunder",  "Velvet",  "Echo",   "Paradise",
                              "Highway",  "Diamond", "Mirror", "Garden",
                              "Electric", "Lonely",  "Sweet",  "Broken",
                              "Crazy",    "Golden",  "Secret", "Midnight",
                              "Café",     "Señor",   "Große",  "Rock &#38; Roll",
                              "Jazz",     "Blues",   "Soul",   "Storm"};
constexpr std::array Genres = {"Rock",      "Pop",     "Jazz", "Blues",   "Electronic",
                               "Classical", "Hip-Hop", "Soul", "Country", "Reggae"};

// Words may repeat. Each one takes one draw from rng, so another count shifts all that is drawn
// from it later.
std::string words(std::mt19937& rng, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i)
            out += ' ';
        out += Words[rng() % Words.size()];
    }
    return out;
}

// Escapes UTF-8 bytes, not characters: "Café" becomes "Caf%C3%A9". Slashes are kept.
std::string urlEscape(const std::string& text) {
    std::string out;
    // Unsigned, since a negative char would be widened to an int and print as FFFFFFC3 instead of
    // C3.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '/') {
            out += char(c);
        } else {
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", c);
            out += buffer;
        }
    }
    return out;
}

// The value is written as it stands: text with an ampersand or angle bracket must come already
// escaped for XML, as in the word list.
void key(std::string& out, const char* name, const char* type, const std::string& value) {
    out += "\t\t\t<key>";
    out += name;
    if (value.empty()) { // <true/>, <false/>
        out += "</key><";
        out += type;
        out += "/>\n";
        return;
    }
    out += "</key><";
    out += type;
    out += '>';
    out += value;
    out += "</";
    out += type;
    out += ">\n";
}
} // namespace

std::string generateLibraryXml(int tracks) {
    // Plain remainders of mt19937 are used because the standard fixes its numbers, but not those
    // of the library's distributions.
    std::mt19937 rng(20261215u + unsigned(tracks));
    std::string out;
    // Room for the whole text at once, about 130 MB at 100,000 tracks, so that it is not copied
    // again and again as it grows.
    out.reserve(std::size_t(tracks) * 1300 + 4096);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "\t<key>Major Version</key><integer>1</integer>\n"
           "\t<key>Minor Version</key><integer>1</integer>\n"
           "\t<key>Application Version</key><string>7.6.2</string>\n"
           "\t<key>Features</key><integer>5</integer>\n"
           "\t<key>Show Content Ratings</key><true/>\n"
           "\t<key>Music Folder</key><string>file://localhost/Users/owner/Music/iTunes/"
           "iTunes%20Music/</string>\n"
           "\t<key>Library Persistent ID</key><string>2F8E9C1A5B3D7E60</string>\n"
           "\t<key>Tracks</key>\n\t<dict>\n";
    // One more than the quotient, so the remainder taken below never divides by zero, even with
    // fewer than twelve tracks.
    const int artists = tracks / 12 + 1;
    for (int i = 0; i < tracks; ++i) {
        const int id = 1000 + 2 * i;
        // Albums of about twelve songs by one artist.
        std::mt19937 albumRng(unsigned(i / 12) * 7919u + 17u);
        // Songs 0 to 11 all seed albumRng with 17 and songs 12 to 23 with 7936, so artist, album
        // and genre come out equal within an album as long as each song makes the same draws in
        // the same order.
        const std::string artist =
            "The " + words(albumRng, 2) + ' ' + std::to_string(int(albumRng() % unsigned(artists)));
        const std::string album = words(albumRng, 1 + int(albumRng() % 3));
        const std::string name = words(rng, 1 + int(rng() % 4));
        const std::string genre = Genres[albumRng() % Genres.size()];
        const int track = i % 12 + 1;
        const std::string idText = std::to_string(id);
        out += "\t\t<key>" + idText + "</key>\n\t\t<dict>\n";
        key(out, "Track ID", "integer", idText);
        key(out, "Name", "string", name);
        key(out, "Artist", "string", artist);
        key(out, "Album", "string", album);
        key(out, "Genre", "string", genre);
        key(out, "Kind", "string", "MPEG audio file");
        key(out, "Size", "integer", std::to_string(2000000 + rng() % 8000000));
        key(out, "Total Time", "integer", std::to_string(90000 + rng() % 400000));
        key(out, "Track Number", "integer", std::to_string(track));
        key(out, "Track Count", "integer", "12");
        key(out, "Year", "integer", std::to_string(1960 + rng() % 60));
        key(out, "Date Modified", "date", "2008-03-14T21:05:33Z");
        key(out, "Date Added", "date", "2008-03-14T21:04:10Z");
        key(out, "Bit Rate", "integer", "192");
        key(out, "Sample Rate", "integer", "44100");
        key(out, "Play Count", "integer", std::to_string(rng() % 50));
        // Unsigned, as the sum lies above the range of a signed 32-bit int.
        key(out, "Play Date", "integer", std::to_string(3283082000u + rng() % 10000000));
        key(out, "Rating", "integer", std::to_string(20 * (rng() % 6)));
        key(out, "Persistent ID", "string", std::to_string(0x1F00000000ULL + unsigned(id)));
        key(out, "Track Type", "string", "File");
        char number[8];
        std::snprintf(number, sizeof number, "%02d ", track);
        // The stored-queue and guest-phone benchmarks cut this folder's beginning off by its
        // length to place their files, so it must change together with them.
        key(out, "Location", "string",
            "file://localhost/Users/owner/Music/iTunes/iTunes%20Music/" + urlEscape(artist) + '/' +
                urlEscape(album) + '/' + urlEscape(number + name) + ".mp3");
        key(out, "File Folder Count", "integer", "4");
        key(out, "Library Folder Count", "integer", "1");
        out += "\t\t</dict>\n";
    }
    out += "\t</dict>\n\t<key>Playlists</key>\n\t<array>\n\t\t<dict>\n"
           "\t\t\t<key>Name</key><string>Library</string>\n"
           "\t\t\t<key>Master</key><true/>\n"
           "\t\t\t<key>Queue ID</key><integer>200</integer>\n"
           "\t\t\t<key>Queue Persistent ID</key><string>2F8E9C1A5B3D7E61</string>\n"
           "\t\t\t<key>Visible</key><false/>\n"
           "\t\t\t<key>All Items</key><true/>\n"
           "\t\t\t<key>Queue Items</key>\n\t\t\t<array>\n";
    // The ids repeat the formula of the first loop: the fourth song is 1006 in both.
    for (int i = 0; i < tracks; ++i)
        out += "\t\t\t\t<dict>\n\t\t\t\t\t<key>Track ID</key><integer>" +
               std::to_string(1000 + 2 * i) + "</integer>\n\t\t\t\t</dict>\n";
    out += "\t\t\t</array>\n\t\t</dict>\n\t</array>\n</dict>\n</plist>\n";
    return out;
}

bool writeLibraryFile(const std::string& path, int tracks) {
    const std::string xml = generateLibraryXml(tracks);
    // Binary keeps the line ends as generated. If the file cannot be opened, the write does
    // nothing and the result is false.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(xml.data(), std::streamsize(xml.size()));
    return bool(file);
}
