// The effect orders: the operators each value of s_Effect_Order runs, first to last.
// The header's label for value n names the operators of row n in this order ("Taper-
// Twist-Bend"); any other value applies no operator.
#pragma once

#include <cstdint>

namespace btt {

enum Operator : int32_t { kOperatorBend, kOperatorTaper, kOperatorTwist };

enum EffectOrder : int32_t {
    kBendTaperTwist = 0,
    kTaperTwistBend = 1,
    kTaperBendTwist = 2,
    kTwistBendTaper = 3,
    kEffectOrderCount = 4,
};

inline constexpr Operator kEffectOrders[kEffectOrderCount][3] = {
    {kOperatorBend, kOperatorTaper, kOperatorTwist},
    {kOperatorTaper, kOperatorTwist, kOperatorBend},
    {kOperatorTaper, kOperatorBend, kOperatorTwist},
    {kOperatorTwist, kOperatorBend, kOperatorTaper},
};

constexpr bool IsEffectOrder(int32_t order) { return order >= 0 && order < kEffectOrderCount; }

}  // namespace btt
