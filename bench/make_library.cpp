// Writes a generated library file for measuring from outside: make_library TRACKS FILE.
#include "LibraryGenerator.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3 || std::atoi(argv[1]) < 0) {
        std::fprintf(stderr, "usage: make_library TRACKS FILE\n");
        return 2;
    }
    return writeLibraryFile(argv[2], std::atoi(argv[1])) ? 0 : 1;
}
