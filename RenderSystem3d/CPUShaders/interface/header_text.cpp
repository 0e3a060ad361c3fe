/*
 * Holds the two constant texts and the one routine that hands them out in two steps: a call with a
 * null buffer gives the size to allocate, and a second call with that size fills the buffer. For
 * "none" the first call gives 4 + 2 = 6, and the second writes four characters and two NULs.
 */
#include "header_text.h"

#include <cstring>

namespace btt {

// Slot order: the n-th declaration describes slot n.
const char kParameterDescriptionHeader[] =
    "dummy line is neccesary\r\n"
    "# !name bend_taper_twist\t\t\t\t\t\t\t\r\n"
    "# !version 1\t\t\t\t\t\t\t\t\t\t\r\n"
    "# !ID 341 \t\t\t\t\t\t\t\t\t\t\t\r\n"
    "# !type displacement use cosine to fake taper twist\r\n"
    "# !int s_Effect_Order 0 [Bend-Taper-Twist|Taper-Twist-Bend|Taper-Bend-Twist|Twist-Bend-Taper] \r\n"
    "# !float s_Bend_Strength 0.0 [-100 100 -20 20]\t\t\t\t\t\r\n"
    "# !float s_Bend_Radius  1.0 [0 3]\t\t\t\t\t\t\r\n"
    "# !int s_Bend_Mode 1 [Stretch|Curve]\t\t\t\t\t\t\t\r\n"
    "# !float s_Left_Taper 0.0  [-10 10 -3 3]\t\t\t\t\t\t\r\n"
    "# !float s_Right_Taper 0.0 [-10 10 -3 3]\t\t\t\t\t\t\r\n"
    "# !angle s_Left_Twist 0.0 \t\t\t\t\t\t\t\r\n"
    "# !angle s_Right_Twist 0.0 \t\t\t\t\t\t\t\r\n"
    "# !point s_Center_Offset 0.0 [-5 5 -2 2]\t\t\t\t\t\r\n";
const std::size_t kParameterDescriptionHeaderLength = sizeof(kParameterDescriptionHeader) - 1;

const char kGpuShaderName[] = "none";
const std::size_t kGpuShaderNameLength = sizeof(kGpuShaderName) - 1;

int32_t CopyText(const char* text, std::size_t textLength, char* buffer, int32_t length) {
    if (buffer == nullptr) return static_cast<int32_t>(textLength + 2);
    // Must come before the cast below: as a size_t a negative length becomes a huge count, and
    // strncpy would pad with NULs far past the buffer.
    if (length < 0) return 0;
    std::strncpy(buffer, text, static_cast<std::size_t>(length));
    return length;
}

}  // namespace btt
