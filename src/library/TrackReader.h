#pragma once

#include "Song.h"

#include <memory>
#include <string_view>
#include <vector>

// Reads the songs of an iTunes / Music library file: the XML property list's top-level
// "Tracks" dictionary, one dictionary per track. Any layout a property-list writer may choose
// is read: white space and comments between elements, keys in any order, values given as
// empty elements, the XML entities (named, decimal and hexadecimal) and CDATA sections.
// Element and key names are compared without regard to the case of ASCII letters. A track
// becomes a song when it has a Name, an Artist, a Total Time and a Location (Album is
// optional); white space at the start of a value is dropped. The bytes must be valid UTF-8.
class TrackReader {
public:
    struct Result {
        std::vector<std::shared_ptr<Song>> songs;
        // The file ended inside the tracks: the songs are those read whole.
        bool endedEarly = false;
        // The library's "Music Folder" entry, a URL, when it comes before the tracks (as every
        // writer of these files puts it); empty otherwise.
        std::string musicFolder;
    };
    static Result read(std::string_view bytes);
};
