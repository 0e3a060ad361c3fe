// Numbers as text: floats written so that they read back to the same bits, numbers read
// as the C library reads them, and counts grouped for people.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace deformhost {

// The shortest of "%.6g" ... "%.9g" that reads back as v, written to out (at least
// kFloatTextMax bytes); returns its length.
inline constexpr std::size_t kFloatTextMax = 32;
std::size_t FloatText(float v, char* out);
std::string FloatText(float v);

// Reads a float from [begin, end) as strtof would (a leading '+' allowed, no leading
// blanks; "inf" and "nan" taken); *stop is where the number ended. False when no number
// starts at begin. Beyond float's range it gives what strtof gives (an infinity, zero).
bool ParseFloat(const char* begin, const char* end, float* value, const char** stop);
// The same for a double, as strtod reads it.
bool ParseDouble(const char* begin, const char* end, double* value, const char** stop);

// Reads a setting typed by a user: the whole token (blanks around it allowed) as strtof
// reads it, finite and within float's range. False for anything else.
bool ParseFiniteFloat(std::string_view token, float* value);

// The shortest text that reads back as the same float ("0.1", "-220", "1e-07"), for
// messages and settings.
std::string ShortestText(float value);

// The shortest text that reads back, as a double, to exactly the float's value
// ("0.10000000149011612"), for formats whose readers take doubles (JSON).
std::string ExactText(float value);

// 2117 -> "2 117": digits in groups of three, for counts in messages.
std::string GroupedDigits(uint64_t n);

}  // namespace deformhost
