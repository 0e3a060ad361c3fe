// Parses the text a module delivers through Description: its name, version, ID, type
// and parameter declarations in slot order. Pure function of the text; no I/O, no
// exceptions, so a fuzz target can call it with any bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace deformhost {

enum class ParamKind { Int, Float, Angle, Point };

const char* KindName(ParamKind kind);

struct ParamDecl {
    ParamKind kind = ParamKind::Float;
    std::string identifier;
    double defaultValue = 0.0;
    std::vector<std::string> labels;  // int kinds: label n names value n
    std::vector<double> ranges;       // float / point kinds: two or four numbers
    int line = 0;                     // 1-based line of the declaration
};

struct ModuleHeader {
    std::string name;
    std::string version;
    std::string id;
    std::string type;
    std::vector<ParamDecl> params;  // slot order: params[n] is slot n
};

struct HeaderError {
    int line = 0;  // 1-based; 0 when the fault is the text as a whole
    std::string reason;
};

struct HeaderParseResult {
    bool ok = false;
    ModuleHeader header;
    HeaderError error;
};

// Lines end in CR LF or LF; the text stops at the first NUL. Fields are separated by
// runs of spaces or tabs, and trailing blanks are ignored. The first line may be free
// text; every other non-blank line must be a "# !keyword ..." directive.
HeaderParseResult ParseHeader(std::string_view text);

// "line 7: reason" (or just the reason for line 0).
std::string FormatHeaderError(const HeaderError& error);

}  // namespace deformhost
