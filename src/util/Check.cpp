/*
 * Turns the place and text of a failed check into one string, given both to the base class and to
 * reason().
 */
#include "util/Check.h"

#include <cstring>

namespace {
std::string baseName(const char* file) {
    // A path without a slash is kept whole.
    const char* slash = std::strrchr(file, '/');
    return slash ? slash + 1 : file;
}

std::string makeReason(const char* file, int line, const char* condition) {
    return baseName(file) + ":" + std::to_string(line) + " (" + condition + ")";
}
} // namespace

CheckFailure::CheckFailure(const char* file, int line, const char* condition)
    : std::logic_error(makeReason(file, line, condition)),
      m_reason(makeReason(file, line, condition)) {}
