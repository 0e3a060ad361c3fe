// A PLY body's values: the scalar types, their binary bytes in either byte order read
// as the float the module works on and written back, and the ASCII body's tokens.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "platform/input_file.h"
#include "util/bits.h"
#include "util/number_text.h"

namespace deformhost::ply {

enum class Type : uint8_t { Int8, Uint8, Int16, Uint16, Int32, Uint32, Float32, Float64 };

struct TypeInfo {
    const char* name;
    const char* sizedName;
    std::size_t size;
    bool isFloat;
    int64_t min, max;  // an integer type's range
};

// Indexed by Type.
inline constexpr TypeInfo kTypes[] = {
    {"char", "int8", 1, false, INT8_MIN, INT8_MAX},
    {"uchar", "uint8", 1, false, 0, UINT8_MAX},
    {"short", "int16", 2, false, INT16_MIN, INT16_MAX},
    {"ushort", "uint16", 2, false, 0, UINT16_MAX},
    {"int", "int32", 4, false, INT32_MIN, INT32_MAX},
    {"uint", "uint32", 4, false, 0, UINT32_MAX},
    {"float", "float32", 4, true, 0, 0},
    {"double", "float64", 8, true, 0, 0},
};

inline const TypeInfo& Info(Type t) { return kTypes[static_cast<int>(t)]; }

// ---- values ----

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
inline constexpr bool kHostBigEndian = true;
#else
inline constexpr bool kHostBigEndian = false;
#endif

inline uint16_t Swap(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t Swap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t Swap(uint64_t v) { return __builtin_bswap64(v); }

template <typename U>
U LoadBits(const char* p, bool swap) {
    U u;
    std::memcpy(&u, p, sizeof u);
    return swap ? Swap(u) : u;
}

// An integer type's value (counts and indices are never of a float type).
inline int64_t LoadInteger(const char* p, Type t, bool swap) {
    switch (t) {
        case Type::Int8:
            return static_cast<int8_t>(*p);
        case Type::Uint8:
            return static_cast<uint8_t>(*p);
        case Type::Int16:
            return static_cast<int16_t>(LoadBits<uint16_t>(p, swap));
        case Type::Uint16:
            return LoadBits<uint16_t>(p, swap);
        case Type::Int32:
            return static_cast<int32_t>(LoadBits<uint32_t>(p, swap));
        case Type::Uint32:
            return LoadBits<uint32_t>(p, swap);
        default:
            return 0;
    }
}

// double to float as the conversion rounds, without the undefined behaviour of
// converting a value beyond float's range.
inline float ToFloat(double d) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (std::fabs(d) > kMax) {
        // Half a unit in the last place past FLT_MAX and beyond round to infinity.
        const float r = std::fabs(d) < kMax + 0x1p103 ? std::numeric_limits<float>::max()
                                                      : std::numeric_limits<float>::infinity();
        return std::signbit(d) ? -r : r;
    }
    return static_cast<float>(d);
}

// A float or double value as the float the module works on.
inline float LoadReal(const char* p, Type t, bool swap) {
    if (t == Type::Float64) {
        uint64_t u = LoadBits<uint64_t>(p, swap);
        double d;
        std::memcpy(&d, &u, sizeof d);
        return ToFloat(d);
    }
    uint32_t u = LoadBits<uint32_t>(p, swap);
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// v in type t (float or double) and the file's byte order; returns the size.
inline std::size_t StoreReal(float v, Type t, bool swap, char* out) {
    if (t == Type::Float64) {
        double d = v;
        uint64_t u;
        std::memcpy(&u, &d, sizeof u);
        if (swap) u = Swap(u);
        std::memcpy(out, &u, sizeof u);
        return sizeof u;
    }
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    if (swap) u = Swap(u);
    std::memcpy(out, &u, sizeof u);
    return sizeof u;
}

// ---- text ----

struct SpaceTable {
    bool space[256] = {};
    constexpr SpaceTable() {
        for (char c : {' ', '\t', '\n', '\r', '\v', '\f'}) space[static_cast<unsigned char>(c)] = true;
    }
};
inline constexpr SpaceTable kSpace;

inline bool IsSpace(char c) { return kSpace.space[static_cast<unsigned char>(c)]; }

// A word of the file for a message: at most 40 bytes of it.
inline std::string Shown(std::string_view word) {
    return word.size() <= 40 ? std::string(word) : std::string(word.substr(0, 40)) + "...";
}

// An integer at p (a sign allowed, at most 18 digits after leading zeros); *stop is
// where it ends.
inline bool ScanInteger(const char* p, const char* end, int64_t* v, const char** stop) {
    const bool negative = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    const char* first = p;
    while (p < end && *p == '0') ++p;
    const char* significant = p;
    uint64_t u = 0;
    for (; p < end; ++p) {
        const unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(*p)) - unsigned{'0'};
        if (digit > 9) break;
        u = 10 * u + digit;
    }
    if (p == first || p - significant > 18) return false;
    *v = negative ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
    *stop = p;
    return true;
}

// An ASCII body, value by value.
struct Text {
    const char* p;
    const char* end;
    const char* lastEnd;  // after the last value taken

    // Skips blanks; false at the end of the file.
    bool More() {
        while (p < end && IsSpace(*p)) ++p;
        return p < end;
    }

    const char* TokenEnd() const {
        const char* q = p;
        while (q < end && !IsSpace(*q)) ++q;
        return q;
    }

    void Skip() { p = lastEnd = TokenEnd(); }

    // The token at p as a value of type t (integers in *integer, floats as the module's
    // float in *real); p moves past it. False, p unmoved, when it is not one.
    bool Take(Type t, int64_t* integer, float* real) {
        const char* stop = nullptr;
        if (t == Type::Float64) {
            double d;
            if (!ParseDouble(p, end, &d, &stop)) return false;
            *real = ToFloat(d);
        } else if (t == Type::Float32) {
            if (!ParseFloat(p, end, real, &stop)) return false;
        } else {
            const TypeInfo& info = Info(t);
            if (!ScanInteger(p, end, integer, &stop) || *integer < info.min || *integer > info.max)
                return false;
        }
        if (stop < end && !IsSpace(*stop)) return false;
        p = lastEnd = stop;
        return true;
    }
};

}  // namespace deformhost::ply
