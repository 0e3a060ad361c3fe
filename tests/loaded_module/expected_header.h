// The parameter header as it is documented, line by line, written out here apart from
// the module's copy: what the text entries must deliver.
#pragma once

#include <cstddef>
#include <string>

// The visible text of a line and what trails it before CR LF.
struct HeaderLine {
    const char* visible;
    const char* trailer;
    size_t length;  // without CR LF
};

inline const HeaderLine kHeaderLines[] = {
    {"dummy line is neccesary", "", 23},
    {"# !name bend_taper_twist", "\t\t\t\t\t\t\t", 31},
    {"# !version 1", "\t\t\t\t\t\t\t\t\t\t", 22},
    {"# !ID 341", " \t\t\t\t\t\t\t\t\t\t\t", 21},
    {"# !type displacement use cosine to fake taper twist", "", 51},
    {"# !int s_Effect_Order 0 [Bend-Taper-Twist|Taper-Twist-Bend|Taper-Bend-Twist|Twist-Bend-Taper]", " ",
     94},
    {"# !float s_Bend_Strength 0.0 [-100 100 -20 20]", "\t\t\t\t\t", 51},
    {"# !float s_Bend_Radius  1.0 [0 3]", "\t\t\t\t\t\t", 39},
    {"# !int s_Bend_Mode 1 [Stretch|Curve]", "\t\t\t\t\t\t\t", 43},
    {"# !float s_Left_Taper 0.0  [-10 10 -3 3]", "\t\t\t\t\t\t", 46},
    {"# !float s_Right_Taper 0.0 [-10 10 -3 3]", "\t\t\t\t\t\t", 46},
    {"# !angle s_Left_Twist 0.0", " \t\t\t\t\t\t\t", 33},
    {"# !angle s_Right_Twist 0.0", " \t\t\t\t\t\t\t", 34},
    {"# !point s_Center_Offset 0.0 [-5 5 -2 2]", "\t\t\t\t\t", 45},
};

inline std::string ExpectedHeader() {
    std::string text;
    for (const HeaderLine& line : kHeaderLines) text += std::string(line.visible) + line.trailer + "\r\n";
    return text;
}

inline const std::string kExpectedGpuShader = "none";
