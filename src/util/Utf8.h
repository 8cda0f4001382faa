#pragma once

#include <string_view>

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes);
// The length of the well-formed sequence that starts at p (1 to 4), or 0 where none does.
// p < end.
int utf8SequenceLength(const unsigned char* p, const unsigned char* end);
