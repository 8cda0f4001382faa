#pragma once

#include <string>

// Writes an iTunes library file of the given number of tracks, laid out as iTunes writes
// it: a Tracks dict with about 1.2 KB per track, then a Playlists section that names every
// track again. The same count always gives the same file.
std::string generateLibraryXml(int tracks);
bool writeLibraryFile(const std::string& path, int tracks);
