// The three operators on single vertices: the documented worked values (approximate
// where they pass through a cosine), and exact bits where no rounding can intervene.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "deform/bend.h"
#include "deform/taper.h"
#include "deform/twist.h"

namespace {

const float kOrigin[3] = {0, 0, 0};

// Compares bytes, so unlike == it tells -0.0 from 0.0.
bool SameBits(const float* a, const float* b, int n) { return std::memcmp(a, b, sizeof(float) * n) == 0; }

void Bend(float* v, double u, double S, double R, double Q, int mode, const float* pivot = kOrigin) {
    btt::ApplyBend(v, 0, u, S, R, Q, mode, pivot);
}

TEST(Bend, NoShiftAtZeroProfileInEveryMode) {
    for (int mode : {0, 1, 2, 5}) {
        // Either a zero u or a zero R makes the cosine argument 0, so the shift is exactly 0 and
        // the bits must survive. Mode 5 covers a value outside the named modes.
        for (auto [u, R] : {std::pair{0.0, 1.0}, std::pair{0.7, 0.0}}) {
            float v[3] = {0.75f, -0.3f, 0.4f};
            const float before[3] = {0.75f, -0.3f, 0.4f};
            Bend(v, u, 2.0, R, 0.5, mode);
            EXPECT_TRUE(SameBits(v, before, 3)) << "mode " << mode << " u " << u << " R " << R;
        }
    }
}

TEST(Bend, VertexOnThePivotIsPutBack) {
    const float pivot[3] = {0, 0, 0.25f};
    float still[3] = {0, 0.3f, 0.25f};
    Bend(still, 0.0, 1, 1, 0.5, 1, pivot);
    EXPECT_EQ(still[2], 0.25f);

    float curve[3] = {0, 0.3f, 0.25f};
    Bend(curve, 1.0, 1, 1, 0.5, 1, pivot);  // d2 = 0, so k = 0
    EXPECT_EQ(curve[0], 0.0f);
    EXPECT_EQ(curve[1], 0.3f);
    EXPECT_EQ(curve[2], 0.25f);

    // Mode 0 does not restore the distance, so the same vertex keeps its shift: 0.25 - 0.2298 =
    // 0.0202.
    float stretch[3] = {0, 0.3f, 0.25f};
    Bend(stretch, 1.0, 1, 1, 0.5, 0, pivot);
    EXPECT_EQ(stretch[2], 0.25f + static_cast<float>((std::cos(1.0) - 1.0) * 0.5));
    EXPECT_NEAR(stretch[2], 0.02, 0.005);
}

TEST(Bend, ShiftedOntoThePivotKeepsShiftedPosition) {
    // z lands exactly on the pivot: the length test fails and nothing is divided.
    const double s = (std::cos(1.0) - 1.0) * 0.5;
    const float sf = static_cast<float>(s);
    // Starting at -sf makes the float sum exactly 0. Dividing by that zero length would give
    // infinity, and infinity times a zero offset is NaN.
    float v[3] = {0, 0, -sf};
    Bend(v, 1.0, 1, 1, 0.5, 1);
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_EQ(v[2], 0.0f);
}

TEST(Bend, DistanceChangeWithinEpsilonKeepsShiftedPosition) {
    // A tiny shift changes the distance by far less than 1e-6: no rescaling.
    float v[3] = {1, 0, 0};
    // The shift is about -2.5e-7, and the length sqrt(1 + 6e-14) rounds back to 1 in float.
    Bend(v, 1e-3, 1, 1, 0.5, 1);
    const float sf = static_cast<float>((std::cos(1e-3) - 1.0) * 0.5);
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_EQ(v[2], sf);
}

TEST(Bend, LargeAxialCoordinatesShiftLikeAnyOther) {
    // 3.5 is past pi, so this would catch clamping or wrapping of u to one side. Cosine is even,
    // so both signs must give (-0.9365 - 1) * 0.5 = -0.968.
    for (double u : {3.5, -3.5}) {
        float v[3] = {1, 0, 0};
        Bend(v, u, 1, 1, 0.5, 0);
        EXPECT_NEAR(v[2], -0.97, 0.005) << u;
        EXPECT_EQ(v[2], static_cast<float>((std::cos(3.5) - 1.0) * 0.5));
    }
}

TEST(Bend, NeverChangesY) {
    for (int mode : {0, 1, 2}) {
        float v[3] = {1, 1, 0};
        Bend(v, 1.0, 1, 1, 0.5, mode);
        EXPECT_EQ(v[1], 1.0f) << mode;
    }
}

TEST(Bend, SpatialModeKeepsYSoDistanceIsNotRestored) {
    float v[3] = {1, 1, 0};
    Bend(v, 1.0, 1, 1, 0.5, 2);
    // The old distance is 1.4142. After the shift the length is 1.4328, so k = 0.9871 scales x and
    // z but leaves y at 1, ending at 1.4233. The tolerance is tight enough that a fully restored
    // distance would fail.
    EXPECT_NEAR(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 1.42, 0.005);
}

TEST(Taper, ZeroAxialCoordinateGivesFactorOne) {
    // Both zeros must give exactly 1 whichever side they select, since the cosine of a zero of
    // either sign is 1.
    for (double u : {0.0, -0.0}) EXPECT_EQ(btt::TaperFactor(u, -7.0, 3.0, -1.0, 1.0), 1.0);
}

TEST(Taper, FactorOneStillRewritesThroughTheOffsets) {
    // y - pivot.y rounds in float, so the rewrite is visible: (1e-8 - 1) + 1 is 0.
    const float pivot[3] = {0, 1.0f, 0};
    // Floats just below 1 are about 6e-8 apart, so 1e-8 vanishes in the subtraction. z has a zero
    // pivot and returns unchanged.
    float v[3] = {0, 1e-8f, 2.0f};
    btt::ApplyTaper(v, 0, 0.0, 4.0, 4.0, 1.0, 1.0, pivot);
    EXPECT_EQ(v[1], 0.0f);
    EXPECT_EQ(v[2], 2.0f);
}

TEST(Taper, EndFactorsFollowTheProfileAndTheSign) {
    const double c1 = std::cos(1.0);
    const struct {
        double u, T, expected, about;
    } cases[] = {
        {1.0, 1.0, 1.0 + (0.5 - 0.5 * c1), 1.23},
        {1.0, -1.0, 1.0 - (0.5 - 0.5 * c1), 0.77},
        {1.0, 3.0, 1.0 + (0.5 - 0.5 * std::cos(3.0)), 1.99},
        {1.0, -3.0, 1.0 - (0.5 - 0.5 * std::cos(-3.0)), 5e-3},
        {1.0, -10.0, 1.0 - (0.5 - 0.5 * std::cos(-10.0)), 0.08},
        {1.0, 10.0, 1.0 + (0.5 - 0.5 * std::cos(10.0)), 1.92},
    };
    // Magnitudes beyond pi fold back: T = 3 gives 1.99 but T = 10 only 1.92. The profile stays
    // within 0 and 1, so the factor cannot go negative, and opposite tapers give 1 + p and 1 - p,
    // which must add up to exactly 2.
    for (const auto& c : cases) {
        const double sign = c.T < 0 ? -1.0 : 1.0;
        const double t = btt::TaperFactor(c.u, 0.0, c.T, 1.0, sign);
        EXPECT_EQ(t, c.expected) << c.T;
        EXPECT_NEAR(t, c.about, 0.005) << c.T;
        EXPECT_GE(t, 0.0);
        EXPECT_EQ(btt::TaperFactor(c.u, 0.0, c.T, 1.0, sign) + btt::TaperFactor(c.u, 0.0, -c.T, 1.0, -sign),
                  2.0);
    }
}

TEST(Taper, ZeroSideAndPivotLevelCoordinatesStay) {
    const float pivot[3] = {0, 0.5f, -0.25f};
    float v[3] = {3, 0.5f, -0.25f};
    // The right side has taper 5, yet both offsets from the pivot are 0, so no factor can move
    // them.
    btt::ApplyTaper(v, 0, 1.0, 0.0, 5.0, 1.0, 1.0, pivot);
    EXPECT_EQ(v[1], 0.5f);
    EXPECT_EQ(v[2], -0.25f);
    float left[3] = {3, 1.5f, 2.0f};
    // Here the offsets are 1 and 2.25, which floats hold exactly, so a factor of 1 brings back the
    // same bits.
    btt::ApplyTaper(left, 0, -1.0, 0.0, 5.0, 1.0, 1.0, pivot);  // left side, taper 0
    EXPECT_EQ(left[1], 1.5f);
    EXPECT_EQ(left[2], 2.0f);
    EXPECT_EQ(left[0], 3.0f);
}

TEST(Taper, FullNarrowingCollapsesOntoThePivot) {
    const float pivot[3] = {0, 0.5f, 0.25f};
    float v[3] = {1, 2, -1};
    // At u = pi with taper -1 the profile is 1 and the factor 1 - 1 = 0, which removes both
    // offsets.
    btt::ApplyTaper(v, 0, M_PI, 0.0, -1.0, 1.0, -1.0, pivot);
    EXPECT_NEAR(v[1], 0.5f, 1e-6);
    EXPECT_NEAR(v[2], 0.25f, 1e-6);
}

TEST(Twist, AngleFollowsTheRaisedCosineProfile) {
    // Below pi, so atan2 can recover the whole angle without wrapping.
    const double A = 1.25;
    const struct {
        double u, about;
    } cases[] = {{0.0, 0.0}, {1.0, 0.2298}, {-1.0, 0.2298}, {M_PI, 1.0}, {-M_PI, 1.0}, {2 * M_PI, 0.0}};
    for (const auto& c : cases) {
        const btt::TwistRotation r = btt::TwistAngle(c.u, A, A);
        EXPECT_NEAR(std::atan2(r.sinTheta, r.cosTheta), A * c.about, 1e-4) << c.u;
    }
    // Opposite angles on the two sides must not matter at u = 0, where the profile is exactly 0.
    const btt::TwistRotation zero = btt::TwistAngle(0.0, 5.0, -5.0);
    EXPECT_EQ(zero.cosTheta, 1.0);
    EXPECT_EQ(zero.sinTheta, 0.0);
}

TEST(Twist, VertexOnTheAxisStaysAndXNeverChanges) {
    const float pivot[3] = {0, 0.3f, -0.7f};
    float v[3] = {2.5f, 0.3f, -0.7f};
    btt::ApplyTwist(v, 0, 2.0, 1.0, 3.0, 1.5, pivot);
    EXPECT_EQ(v[0], 2.5f);
    EXPECT_EQ(v[1], 0.3f);
    EXPECT_EQ(v[2], -0.7f);
}

TEST(Twist, SideWithZeroAngleDoesNotTurn) {
    float v[3] = {0, 0.5f, 0.25f};
    // A negative u selects the left angle, 0; the right angle of 2 would visibly turn the vertex
    // if the sides were swapped.
    btt::ApplyTwist(v, 0, -1.0, 0.0, 2.0, 1.0, kOrigin);
    EXPECT_EQ(v[1], 0.5f);
    EXPECT_EQ(v[2], 0.25f);
}

TEST(Twist, PositiveAngleTurnsYTowardZ) {
    float v[3] = {0, 1, 0};
    // The profile is 1 at u = pi, so theta is the full right angle and (1, 0) goes to (cos 0.5,
    // sin 0.5) in YZ.
    btt::ApplyTwist(v, 0, M_PI, 0.0, 0.5, 1.0, kOrigin);  // theta = 0.5
    EXPECT_NEAR(v[1], std::cos(0.5), 1e-6);
    EXPECT_NEAR(v[2], std::sin(0.5), 1e-6);
}

TEST(Twist, NormalisationRoundsAtTheScaleOfH) {
    // Offsets are rounded to float after division by h, so the result depends on h.
    const float y = 0.1f;
    float a[3] = {0, y, 0}, b[3] = {0, y, 0};
    btt::ApplyTwist(a, 0, 1.0, 0.0, 1.0, 1.0, kOrigin);
    btt::ApplyTwist(b, 0, 1.0, 0.0, 1.0, 3.0, kOrigin);
    EXPECT_NEAR(a[1], b[1], 1e-7);
    const btt::TwistRotation r = btt::TwistAngle(1.0, 0.0, 1.0);
    // Repeats the expected order: divide by 3 in double, rotate, round to float, then scale back.
    // The z offset is 0, hence the zero sine term.
    const float expectedB =
        static_cast<float>(static_cast<double>(static_cast<float>(
                               r.cosTheta * (static_cast<double>(y) / 3.0) - r.sinTheta * 0.0)) *
                           3.0);
    EXPECT_EQ(b[1], expectedB);
}

TEST(Operators, WriteNothingWhenTheResultIsNotFinite) {
    const float before[3] = {1.0f, 2.0f, 3.0f};
    // v is not reset between calls, so the single comparison at the end catches a write by any of
    // them. The inputs reach non-finite results by different routes: the cosine of infinity, NaN
    // arguments, and values too large for float, such as 2 / 1e-45.
    float v[3] = {1.0f, 2.0f, 3.0f};
    btt::ApplyTaper(v, 0, 1.0, 0.0, INFINITY, 1.0, 1.0, kOrigin);
    btt::ApplyTwist(v, 0, 1.0, 0.0, NAN, 1.0, kOrigin);
    btt::ApplyTwist(v, 0, 1.0, 0.0, 1.0, 1e-45, kOrigin);  // offsets overflow float
    btt::ApplyBend(v, 0, 1.0, 1e300, 1.0, 1.0, 0, kOrigin);
    btt::ApplyBend(v, 0, NAN, 1.0, 1.0, 1.0, 1, kOrigin);
    EXPECT_TRUE(SameBits(v, before, 3));
}

}  // namespace
