#pragma once

#include <stdexcept>
#include <string>

// The one exception the jukebox throws: a failed precondition. Its name is always
// "assertion failed." and its reason reads "File.cpp:123 (condition)".
class CheckFailure : public std::logic_error {
public:
    CheckFailure(const char* file, int line, const char* condition);

    static constexpr const char* Name = "assertion failed.";
    const std::string& reason() const { return m_reason; }

private:
    std::string m_reason;
};

#define JW_ASSERT(condition)                                                                       \
    do {                                                                                           \
        if (!(condition))                                                                          \
            throw CheckFailure(__FILE__, __LINE__, #condition);                                    \
    } while (false)

// For checks whose quoted text differs from the C++ expression that tests it.
#define JW_ASSERT_TEXT(condition, text)                                                            \
    do {                                                                                           \
        if (!(condition))                                                                          \
            throw CheckFailure(__FILE__, __LINE__, text);                                          \
    } while (false)
