#include "util/number_text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace deformhost {

namespace {

// v's shortest round-trip digits laid out as "%.{max(6, digits)}g" lays them out.
std::size_t ShortestAsG(float v, char* out) {
    char sci[kFloatTextMax];
    const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char* p = sci;
    char* o = out;
    if (*p == '-') *o++ = *p++;
    char digits[16];
    int count = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[count++] = *p;
    int exponent = 0;
    std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
    const int precision = std::max(6, count);
    if (exponent < -4 || exponent >= precision) {
        *o++ = digits[0];
        if (count > 1) {
            *o++ = '.';
            for (int k = 1; k < count; ++k) *o++ = digits[k];
        }
        *o++ = 'e';
        *o++ = exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) *o++ = '0';
        o = std::to_chars(o, out + kFloatTextMax, magnitude).ptr;
    } else if (exponent < 0) {
        *o++ = '0';
        *o++ = '.';
        for (int k = -1; k > exponent; --k) *o++ = '0';
        for (int k = 0; k < count; ++k) *o++ = digits[k];
    } else {
        for (int k = 0; k <= exponent; ++k) *o++ = k < count ? digits[k] : '0';
        if (count > exponent + 1) {
            *o++ = '.';
            for (int k = exponent + 1; k < count; ++k) *o++ = digits[k];
        }
    }
    return static_cast<std::size_t>(o - out);
}

}  // namespace

std::size_t FloatText(float v, char* out) {
    // A normal float whose significand is not a power of two has a round-trip interval
    // symmetric about it and narrower than a sixth digit's step, so "%.{p}g" first reads
    // back at p = max(6, shortest digits) and gives exactly those digits.
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const uint32_t exponentBits = (bits >> 23) & 0xffu;
    if (exponentBits != 0 && exponentBits != 0xffu && (bits & 0x7fffffu) != 0) return ShortestAsG(v, out);
    // Elsewhere %g's choice between fixed and exponent form depends on the precision,
    // so that is what is searched, from 6 up.
    std::to_chars_result r{};
    for (int precision = 6; precision <= 9; ++precision) {
        r = std::to_chars(out, out + kFloatTextMax, v, std::chars_format::general, precision);
        float back = 0;
        std::from_chars_result b = std::from_chars(out, r.ptr, back);
        if (b.ec == std::errc() && (back == v || (v != v && back != back))) break;
    }
    return static_cast<std::size_t>(r.ptr - out);
}

std::string FloatText(float v) {
    char buf[kFloatTextMax];
    return std::string(buf, FloatText(v, buf));
}

namespace {

// A plain decimal number at p (digits, a point, an exponent): value = +-mantissa *
// 10^exponent with at most 19 significant digits. False for anything else (inf, nan,
// hex, longer digit strings), which from_chars reads instead.
struct Decimal {
    uint64_t mantissa = 0;
    int exponent = 0;
    bool negative = false;
    const char* stop = nullptr;
};

bool ScanDecimal(const char* p, const char* end, Decimal* d) {
    auto digit = [&](const char* q) { return q < end && static_cast<unsigned char>(*q - '0') <= 9; };
    d->negative = p < end && *p == '-';
    if (d->negative) ++p;
    int significant = 0;
    bool any = false;
    for (; digit(p); ++p, any = true) {
        d->mantissa = 10 * d->mantissa + static_cast<unsigned>(*p - '0');
        significant += d->mantissa != 0;
        if (significant > 19) return false;
    }
    if (p < end && *p == '.') {
        for (++p; digit(p); ++p, any = true) {
            d->mantissa = 10 * d->mantissa + static_cast<unsigned>(*p - '0');
            significant += d->mantissa != 0;
            if (significant > 19 || --d->exponent < -100000) return false;
        }
    }
    if (!any) return false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        const char* q = p + 1;
        const bool negative = q < end && *q == '-';
        if (q < end && (*q == '-' || *q == '+')) ++q;
        if (digit(q)) {
            int e = 0;
            for (; digit(q); ++q) e = std::min(10 * e + (*q - '0'), 100000);
            d->exponent += negative ? -e : e;
            p = q;
        }
    }
    d->stop = p;
    return true;
}

// Exact powers of ten in double (up to 1e22) and float (up to 1e10).
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr float kPow10f[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

// The correctly rounded float of d when one exact operation gives it (the operands
// exact, as Clinger's fast path has them); false otherwise.
bool FastFloat(const Decimal& d, float* value) {
    float f;
    if (d.mantissa == 0) {
        f = 0;
    } else if (d.mantissa <= (uint64_t{1} << 24) && d.exponent >= -10 && d.exponent <= 10) {
        f = static_cast<float>(d.mantissa);
        f = d.exponent < 0 ? f / kPow10f[-d.exponent] : f * kPow10f[d.exponent];
    } else if (d.mantissa <= (uint64_t{1} << 53) && d.exponent >= -22 && d.exponent <= 22) {
        // The double is correctly rounded; rounding it again to float is too unless it
        // fell exactly halfway between two floats, or outside float's normal range.
        double x = static_cast<double>(d.mantissa);
        x = d.exponent < 0 ? x / kPow10[-d.exponent] : x * kPow10[d.exponent];
        if (x < 0x1p-126 || x > 0x1.fffffep127) return false;
        uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        if ((bits & ((uint64_t{1} << 29) - 1)) == (uint64_t{1} << 28)) return false;
        f = static_cast<float>(x);
    } else {
        return false;
    }
    *value = d.negative ? -f : f;
    return true;
}

bool FastDouble(const Decimal& d, double* value) {
    double x;
    if (d.mantissa == 0) {
        x = 0;
    } else if (d.mantissa <= (uint64_t{1} << 53) && d.exponent >= -22 && d.exponent <= 22) {
        x = static_cast<double>(d.mantissa);
        x = d.exponent < 0 ? x / kPow10[-d.exponent] : x * kPow10[d.exponent];
    } else {
        return false;
    }
    *value = d.negative ? -x : x;
    return true;
}

}  // namespace

bool ParseFloat(const char* begin, const char* end, float* value, const char** stop) {
    const char* p = begin;
    if (p < end && *p == '+') ++p;
    if (p < end && *p == '-' && p + 1 < end && p[1] == '+') return false;
    Decimal d;
    if (ScanDecimal(p, end, &d) && FastFloat(d, value)) {
        *stop = d.stop;
        return true;
    }
    std::from_chars_result r = std::from_chars(p, end, *value);
    if (r.ec == std::errc::result_out_of_range) {
        // strtof gives +-HUGE_VAL for overflow and a (sub)normal or zero for underflow;
        // the caller sees the same value strtof would give.
        std::string text(p, r.ptr);
        errno = 0;
        *value = std::strtof(text.c_str(), nullptr);
        *stop = r.ptr;
        return true;
    }
    if (r.ec != std::errc()) return false;
    *stop = r.ptr;
    return true;
}

bool ParseDouble(const char* begin, const char* end, double* value, const char** stop) {
    const char* p = begin;
    if (p < end && *p == '+') ++p;
    if (p < end && *p == '-' && p + 1 < end && p[1] == '+') return false;
    Decimal d;
    if (ScanDecimal(p, end, &d) && FastDouble(d, value)) {
        *stop = d.stop;
        return true;
    }
    std::from_chars_result r = std::from_chars(p, end, *value);
    if (r.ec == std::errc::result_out_of_range) {
        std::string text(p, r.ptr);
        *value = std::strtod(text.c_str(), nullptr);
        *stop = r.ptr;
        return true;
    }
    if (r.ec != std::errc()) return false;
    *stop = r.ptr;
    return true;
}

bool ParseFiniteFloat(std::string_view token, float* value) {
    const std::size_t start = token.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    const std::size_t end = token.find_last_not_of(" \t");
    const std::string t(token.substr(start, end - start + 1));
    char* stop = nullptr;
    errno = 0;
    const float v = std::strtof(t.c_str(), &stop);
    if (stop != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

std::string ShortestText(float value) {
    char buf[32];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::string ExactText(float value) {
    char buf[32];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value));
    return std::string(buf, r.ptr);
}

std::string GroupedDigits(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
        out += digits[i];
    }
    return out;
}

}  // namespace deformhost
