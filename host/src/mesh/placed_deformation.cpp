/*
 * Moves points of a placed object into scene space, lets the scene's deformation act there, and
 * returns the changed ones through the inverse matrix. The matrices are column-major, so entry
 * (row, col) sits at index 4 * col + row. The inverse is handed to PlacedDeformation ready made,
 * so it must belong to the same placement.
 */
#include "mesh/placed_deformation.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "util/bits.h"

namespace deformhost {

Matrix4 Multiply(const Matrix4& a, const Matrix4& b) {
    Matrix4 out{};
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row) {
            double sum = 0;
            for (int k = 0; k < 4; ++k) sum += a[4 * k + row] * b[4 * col + k];
            out[4 * col + row] = sum;
        }
    return out;
}

bool InvertAffine(const Matrix4& m, Matrix4* inverse) {
    auto at = [&](int row, int col) { return m[4 * col + row]; };
    double c[3][3];  // c[row][col] of the adjugate
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) {
            // Cyclic indices carry the cofactor's sign: r = 0, k = 1 picks rows 2, 0 and columns
            // 1, 2, which gives m21 * m02 - m22 * m01.
            const int r1 = (k + 1) % 3, r2 = (k + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            c[r][k] = at(r1, c1) * at(r2, c2) - at(r1, c2) * at(r2, c1);
        }
    const double det = at(0, 0) * c[0][0] + at(0, 1) * c[1][0] + at(0, 2) * c[2][0];
    if (!(det != 0) || !std::isfinite(det)) return false;
    Matrix4 out{};
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) out[4 * k + r] = c[r][k] / det;
    // Undoing p' = A p + t takes the translation -(A^-1 t), so the 3x3 part must be filled first.
    for (int r = 0; r < 3; ++r) out[12 + r] = -(out[r] * m[12] + out[4 + r] * m[13] + out[8 + r] * m[14]);
    out[15] = 1;
    *inverse = out;
    return true;
}

void PlacePoint(const Matrix4& m, const float* in, float* out) {
    const double x = in[0], y = in[1], z = in[2];
    for (int r = 0; r < 3; ++r)
        out[r] = static_cast<float>(m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r]);
}

void AddPlacedBox(const Matrix4& m, const float* xyz, std::size_t count, Box* box, bool* any) {
    for (std::size_t i = 0; i < count; ++i) {
        float p[3];
        PlacePoint(m, xyz + 3 * i, p);
        for (int k = 0; k < 3; ++k) {
            // Skipped per axis, so a NaN in x still lets y and z count.
            if (!std::isfinite(p[k])) continue;
            if (!any[k] || p[k] < box->lo[k]) box->lo[k] = p[k];
            if (!any[k] || p[k] > box->hi[k]) box->hi[k] = p[k];
            any[k] = true;
        }
    }
}

void PlacedDeformation::Apply(const Box&, float* xyz, std::size_t count) const {
    // 2^18 points keep each scratch array at 3 MiB, however large count is.
    constexpr std::size_t kBatch = std::size_t{1} << 18;
    std::vector<float> placed, deformed;
    for (std::size_t first = 0; first < count; first += kBatch) {
        const std::size_t n = std::min(kBatch, count - first);
        float* p = xyz + 3 * first;
        placed.resize(3 * n);
        for (std::size_t i = 0; i < n; ++i) PlacePoint(placement_, p + 3 * i, &placed[3 * i]);
        deformed = placed;
        scene_.Apply(sceneBox_, deformed.data(), n);
        for (std::size_t i = 0; i < n; ++i)
            if (!SameBits(&placed[3 * i], &deformed[3 * i], 3))
                PlacePoint(inverse_, &deformed[3 * i], p + 3 * i);
    }
}

}  // namespace deformhost
