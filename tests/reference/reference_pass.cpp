/*
 * Bends, tapers and twists a float buffer of x, y, z triples in place, one vertex after another.
 * Deform first turns the box and parameters into scales, a pivot, radians and on/off flags, then
 * picks the operator order as a string of letters and runs the enabled ones on every finite
 * vertex. Each operator works on the coordinates its predecessor left, while the axial coordinate
 * u is taken once from the incoming x. Intermediates are named one by one and their float or
 * double type fixes where rounding happens, so merging or reordering expressions can change the
 * resulting bits.
 */
#include "reference_pass.h"

#include <cmath>

namespace reference {

namespace {

bool Finite(float v) { return std::isfinite(v); }

// Truncates toward zero, so 1.9 gives 1 and -0.5 gives 0. NaN and out-of-range values get
// INT32_MIN because casting them is undefined. The lower bound rounds to -2147483648.0f, so that
// value returns here too, with the same result.
int32_t ToInt(float v) {
    if (std::isnan(v)) return INT32_MIN;
    if (v >= 2147483648.0f || v <= -2147483649.0f) return INT32_MIN;
    return static_cast<int32_t>(v);
}

struct Pivot {
    float x, y, z;
};

// Bend on one vertex, in the documented order of roundings.
void Bend(float v[3], double u, double S, double R, double Q, int32_t mode, Pivot p) {
    float d2 = 0.0f;
    // The distance to the pivot has to be measured before the shift: in XZ for mode 1, in all
    // three axes for mode 2. Other modes never read d2.
    if (mode == 1) {
        float a = v[0] - p.x;
        float b = v[2] - p.z;
        float a2 = a * a;
        float b2 = b * b;
        d2 = a2 + b2;
    } else if (mode == 2) {
        float a = v[0] - p.x;
        float b = v[1] - p.y;
        float c = v[2] - p.z;
        float a2 = a * a;
        float b2 = b * b;
        float c2 = c * c;
        float ab = a2 + b2;
        d2 = ab + c2;
    }
    double c = std::cos(u * R);
    // c - 1 lies between -2 and 0, so u = 0 or R = 0 gives no shift. With u = R = S = 1 and Q =
    // 0.5 the shift is (0.5403 - 1) * 0.5 = -0.2298.
    double s = c - 1.0;
    s = s * S;
    s = s * Q;
    float nx = v[0];
    float nz = v[2] + static_cast<float>(s);
    if (mode == 1 || mode == 2) {
        float ox = nx - p.x;
        float oz = nz - p.z;
        float sum;
        if (mode == 1) {
            float ox2 = ox * ox;
            float oz2 = oz * oz;
            sum = ox2 + oz2;
        } else {
            float oy = v[1] - p.y;
            float ox2 = ox * ox;
            float oy2 = oy * oy;
            float oz2 = oz * oz;
            float xy = ox2 + oy2;
            sum = xy + oz2;
        }
        float L = sqrtf(sum);
        float old = sqrtf(d2);
        float diff = L - old;
        if (diff < 0.0f) diff = -diff;
        // Pulls the shifted vertex back to its old distance from the pivot. The first test avoids
        // dividing by a length near zero, the second skips negligible changes. In mode 1, (1, y,
        // 0) about the origin shifted by -0.2298 has L = 1.0261 and k = 0.9746, giving x = 0.9746
        // and z = -0.2240.
        if (L > 1e-6f && diff > 1e-6f) {
            float k = old / L;
            float kx = k * ox;
            float kz = k * oz;
            nx = kx + p.x;
            nz = kz + p.z;
        }
    }
    // Both coordinates are written or neither, so an overflow or NaN leaves the vertex as it came
    // in.
    if (Finite(nx) && Finite(nz)) {
        v[0] = nx;
        v[2] = nz;
    }
}

void Taper(float v[3], double u, double left, double right, double leftSign, double rightSign, Pivot p) {
    double T = left;
    double sign = leftSign;
    if (u > 0.0) {
        T = right;
        sign = rightSign;
    }
    // Cosine is even and loses the sign of T, hence the separate sign. For u = 1 and T = -1 the
    // profile is 0.2298 and the factor 0.7702.
    double c = std::cos(u * T);
    double half = 0.5 * c;
    double profile = 0.5 - half;
    double t = profile * sign;
    t = t + 1.0;
    float dy = v[1] - p.y;
    double y = static_cast<double>(dy) * t;
    y = y + static_cast<double>(p.y);
    float dz = v[2] - p.z;
    double z = static_cast<double>(dz) * t;
    z = z + static_cast<double>(p.z);
    float ny = static_cast<float>(y);
    float nz = static_cast<float>(z);
    if (Finite(ny) && Finite(nz)) {
        v[1] = ny;
        v[2] = nz;
    }
}

void Twist(float v[3], double u, double left, double right, double h, Pivot p) {
    if (h == 0.0) h = 1.0;  // a box flat in Y and Z: no normalisation
    float dy = v[1] - p.y;
    float dz = v[2] - p.z;
    double Y = static_cast<double>(dy) / h;
    double Z = static_cast<double>(dz) / h;
    double c = std::cos(u);
    double half = 0.5 * c;
    double profile = 0.5 - half;
    double A = left;
    if (u > 0.0) A = right;
    // The profile runs from 0 at u = 0 to 1 at u = pi or -pi, where the full angle is reached.
    double theta = A * profile;
    double st = std::sin(theta);
    double ct = std::cos(theta);
    double a = ct * Y;
    double b = st * Z;
    double Yr = a - b;
    double e = ct * Z;
    double f = st * Y;
    double Zr = e + f;
    // Rounding to float before multiplying by h makes the last bits depend on h.
    float Yf = static_cast<float>(Yr);
    float Zf = static_cast<float>(Zr);
    double yb = static_cast<double>(Yf) * h;
    yb = yb + static_cast<double>(p.y);
    double zb = static_cast<double>(Zf) * h;
    zb = zb + static_cast<double>(p.z);
    float ny = static_cast<float>(yb);
    float nz = static_cast<float>(zb);
    if (Finite(ny) && Finite(nz)) {
        v[1] = ny;
        v[2] = nz;
    }
}

}  // namespace

void Deform(float* buffer, int32_t floatCount, const Box& box, const Parameters& prm) {
    // What SetBound stores.
    float exX = box.maxX - box.minX;
    float exY = box.maxY - box.minY;
    float exZ = box.maxZ - box.minZ;
    float halfY = exY * 0.5f;
    float centreY = halfY + box.minY;
    float halfZ = exZ * 0.5f;
    float centreZ = halfZ + box.minZ;
    // u counts from x = 0, not from the box centre: a box from -1 to 3 gives scale 0.5 and u from
    // -0.5 to 1.5 before the offset.
    float scaleX = 2.0f / exX;

    // What Process derives before its loop.
    float crossMax = exZ;
    if (exY > exZ) crossMax = exY;
    float h = 0.5f * crossMax;
    float q = 0.5f * h;
    float biggest = crossMax;
    if (exX > crossMax) biggest = exX;
    float halfMax = 0.5f * biggest;
    const double pi = 3.141592653589793;
    double leftRad = static_cast<double>(prm.leftTwistDegrees) * pi;
    leftRad = leftRad / 180.0;
    double rightRad = static_cast<double>(prm.rightTwistDegrees) * pi;
    rightRad = rightRad / 180.0;
    double leftTaper = prm.leftTaper;
    double rightTaper = prm.rightTaper;
    double S = prm.bendStrength;
    double R = prm.bendRadius;
    int32_t order = ToInt(prm.effectOrder);
    int32_t mode = ToInt(prm.bendMode);
    // Y and Z offsets are in units of half the largest extent; the X offset is instead subtracted
    // from u.
    float py = halfMax * prm.offset[1];
    py = centreY + py;
    float pz = halfMax * prm.offset[2];
    pz = centreZ + pz;
    Pivot pivot{0.0f, py, pz};
    double offsetX = prm.offset[0];
    double rightSign = rightTaper < 0.0 ? -1.0 : 1.0;
    double leftSign = leftTaper < 0.0 ? -1.0 : 1.0;
    const double threshold = 9.999999974752427e-07;
    bool bendOn = std::fabs(S) > threshold;
    // Absolute values are summed so that opposite sides cannot cancel. Skipping matters for the
    // bits, since even a factor of 1 rounds the coordinates again.
    bool taperOn = std::fabs(rightTaper) + std::fabs(leftTaper) > threshold;
    bool twistOn = std::fabs(rightRad) + std::fabs(leftRad) > threshold;

    const char* sequence = "";
    switch (order) {
        case 0:
            sequence = "BAT";
            break;  // bend, taper (A), twist
        case 1:
            sequence = "ATB";
            break;
        case 2:
            sequence = "ABT";
            break;
        case 3:
            sequence = "TBA";
            break;
        default:
            break;
    }

    int32_t count = floatCount / 3;
    for (int32_t i = 0; i < count; ++i) {
        float* v = buffer + 3 * i;
        if (!Finite(v[0]) || !Finite(v[1]) || !Finite(v[2])) continue;
        float sx = scaleX * v[0];
        // Computed before the operators run, because a bend in mode 1 or 2 can move x and later
        // operators must still use the original position.
        double u = static_cast<double>(sx) - offsetX;
        for (const char* op = sequence; *op != '\0'; ++op) {
            if (*op == 'B' && bendOn) Bend(v, u, S, R, static_cast<double>(q), mode, pivot);
            if (*op == 'A' && taperOn) Taper(v, u, leftTaper, rightTaper, leftSign, rightSign, pivot);
            if (*op == 'T' && twistOn) Twist(v, u, leftRad, rightRad, static_cast<double>(h), pivot);
        }
    }
}

}  // namespace reference
