/*
 * Reads the header text line by line into one ModuleHeader and stops at the first fault.
 * ParseHeader cuts the text into lines, takes the keyword off each directive and either fills a
 * single-value field or hands the rest to ParseDeclaration. Both ways report through a LineParser,
 * which writes the fault and its line number into the shared result and gives back false for the
 * caller to pass up. The result's ok turns true only after the last line and the closing checks,
 * so on failure the header may hold what was read before the fault.
 */
#include "module/module_header.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

namespace deformhost {

const char* KindName(ParamKind kind) {
    switch (kind) {
        case ParamKind::Int:
            return "int";
        case ParamKind::Float:
            return "float";
        case ParamKind::Angle:
            return "angle";
        case ParamKind::Point:
            return "point";
    }
    return "?";
}

std::string FormatHeaderError(const HeaderError& error) {
    if (error.line <= 0) return error.reason;
    return "line " + std::to_string(error.line) + ": " + error.reason;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Also drops the CR that a CR LF line end leaves once the line is cut at its LF. An LF itself
// stays, so a text of empty lines alone passes ParseHeader's first check and fails later for want
// of a name.
std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The fields are views into s, so the text behind s must outlive them. Runs of blanks never yield
// an empty field.
std::vector<std::string_view> SplitFields(std::string_view s) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && IsBlank(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !IsBlank(s[i])) ++i;
        if (i > start) fields.push_back(s.substr(start, i - start));
    }
    return fields;
}

// strtod needs a closing NUL, which a view may lack, hence the copy. The end check refuses a
// number with a tail, such as 1.5x; the other two refuse 1e400, inf and nan. On failure *out keeps
// its value.
bool ParseNumber(std::string_view token, double* out) {
    if (token.empty() || token.size() > 64) return false;
    std::string copy(token);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Takes digits after an optional sign, so 1e3 and 0x10, which strtod would accept, are refused
// here, as is a lone sign. The limit of ten characters, sign included, keeps the value exact in a
// double.
bool ParseInteger(std::string_view token, double* out) {
    std::size_t i = (!token.empty() && (token[0] == '-' || token[0] == '+')) ? 1 : 0;
    if (i == token.size() || token.size() > 10) return false;
    for (; i < token.size(); ++i)
        if (token[i] < '0' || token[i] > '9') return false;
    return ParseNumber(token, out);
}

// Fail returns false so that a parsing step can record its fault and leave in one statement.
struct LineParser {
    HeaderParseResult& result;
    int line;
    bool Fail(std::string reason) {
        result.ok = false;
        result.error = {line, std::move(reason)};
        return false;
    }
};

// Fills decl as it goes, so a false return can leave it half filled; ParseHeader keeps it only on
// true.
bool ParseDeclaration(LineParser& p, ParamKind kind, std::string_view rest, ParamDecl* decl) {
    decl->kind = kind;
    decl->line = p.line;
    std::string_view list;
    bool hasList = false;
    // The list is cut off before the fields are split, so blanks inside it separate no fields:
    // "bend 0.5 [0 1]" leaves "bend 0.5 " in rest and "0 1" in list.
    std::size_t open = rest.find('[');
    if (open != std::string_view::npos) {
        std::size_t close = rest.find(']', open);
        if (close == std::string_view::npos) return p.Fail("'[' without a closing ']'");
        if (!TrimRight(rest.substr(close + 1)).empty()) return p.Fail("text after the closing ']'");
        list = rest.substr(open + 1, close - open - 1);
        rest = rest.substr(0, open);
        hasList = true;
    } else if (rest.find(']') != std::string_view::npos) {
        return p.Fail("']' without an opening '['");
    }
    std::vector<std::string_view> fields = SplitFields(rest);
    if (fields.empty()) return p.Fail("missing identifier");
    if (fields.size() == 1) return p.Fail("missing default value for '" + std::string(fields[0]) + "'");
    if (fields.size() > 2) return p.Fail("unexpected field '" + std::string(fields[2]) + "'");
    decl->identifier = std::string(fields[0]);
    bool numberOk = kind == ParamKind::Int ? ParseInteger(fields[1], &decl->defaultValue)
                                           : ParseNumber(fields[1], &decl->defaultValue);
    if (!numberOk)
        return p.Fail(std::string("default '") + std::string(fields[1]) + "' is not " +
                      (kind == ParamKind::Int ? "an integer" : "a number"));

    switch (kind) {
        case ParamKind::Angle:
            if (hasList) return p.Fail("an angle takes no bracket list");
            return true;
        case ParamKind::Int: {
            if (!hasList) return p.Fail("an int needs a [label|label...] list");
            // A label's position is its value: "off|on" gives off at 0, then start moves to 4 and
            // on becomes 1. An empty list, a doubled bar or a bar at the end each produce an empty
            // label and fail, since skipping one would renumber those after it.
            std::size_t start = 0;
            while (true) {
                std::size_t bar = list.find('|', start);
                std::string_view label =
                    list.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
                if (label.empty()) return p.Fail("empty label in the list");
                for (char c : label)
                    if (IsBlank(c)) return p.Fail("blank inside label '" + std::string(label) + "'");
                decl->labels.emplace_back(label);
                if (bar == std::string_view::npos) break;
                start = bar + 1;
            }
            return true;
        }
        case ParamKind::Float:
        case ParamKind::Point: {
            if (!hasList) return p.Fail(std::string("a ") + KindName(kind) + " needs a [min max] list");
            std::vector<std::string_view> numbers = SplitFields(list);
            if (numbers.size() != 2 && numbers.size() != 4)
                return p.Fail("range list needs 2 or 4 numbers, found " + std::to_string(numbers.size()));
            for (std::string_view n : numbers) {
                double v = 0;
                if (!ParseNumber(n, &v))
                    return p.Fail("range value '" + std::string(n) + "' is not a number");
                decl->ranges.push_back(v);
            }
            // The numbers go in pairs of minimum and maximum: "0 1 -5 5" is checked as 0 to 1,
            // then -5 to 5. Equal ends pass. The count of 2 or 4 checked above keeps i + 1 in
            // range.
            for (std::size_t i = 0; i < decl->ranges.size(); i += 2)
                if (decl->ranges[i] > decl->ranges[i + 1]) return p.Fail("range minimum above its maximum");
            return true;
        }
    }
    return true;
}

}  // namespace

HeaderParseResult ParseHeader(std::string_view text) {
    HeaderParseResult result;
    std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    if (TrimRight(text).empty()) {
        result.error = {0, "header text is empty"};
        return result;
    }

    std::set<std::string> seen;
    bool haveName = false;
    std::size_t pos = 0;
    int lineNo = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        std::string_view raw =
            text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        // Steps past the LF; a last line without one moves pos to the end, which stops the loop.
        pos = eol == std::string_view::npos ? text.size() : eol + 1;
        ++lineNo;
        LineParser p{result, lineNo};
        std::string_view line = TrimRight(raw);
        // TrimRight has taken the CRs at the line's end, so one found here stands between other
        // characters.
        if (line.find('\r') != std::string_view::npos) {
            p.Fail("carriage return inside the line");
            return result;
        }
        // Skipped only after lineNo was raised, so blank lines count in the line numbers of
        // errors.
        if (line.empty()) continue;
        if (line.substr(0, 3) != "# !") {
            if (lineNo == 1) continue;  // the leading free-text line
            p.Fail("expected a '# !' directive");
            return result;
        }
        std::string_view body = line.substr(3);
        // The keyword must follow the exclamation mark directly: a blank there makes it empty and
        // fails. Only one blank after the keyword is dropped here; the readers of rest skip any
        // others.
        std::size_t sp = 0;
        while (sp < body.size() && !IsBlank(body[sp])) ++sp;
        std::string_view keyword = body.substr(0, sp);
        std::string_view rest = sp < body.size() ? body.substr(sp + 1) : std::string_view();
        if (keyword.empty()) {
            p.Fail("missing keyword after '# !'");
            return result;
        }

        // An empty field means not given yet, which works because no branch stores an empty value.
        auto single = [&](std::string* field) {
            if (!field->empty()) return p.Fail("'" + std::string(keyword) + "' given twice");
            std::vector<std::string_view> f = SplitFields(rest);
            if (f.empty()) return p.Fail("'" + std::string(keyword) + "' has no value");
            if (keyword == "type") {
                // A type may hold several words, so it is kept whole with its inner blanks. The
                // search finds a character, since f is not empty.
                std::size_t first = rest.find_first_not_of(" \t");
                *field = std::string(rest.substr(first));
                return true;
            }
            if (f.size() > 1) return p.Fail("'" + std::string(keyword) + "' takes one value");
            *field = std::string(f[0]);
            return true;
        };

        ModuleHeader& h = result.header;
        bool ok = true;
        if (keyword == "name") {
            ok = single(&h.name);
            haveName = ok;
        } else if (keyword == "version") {
            ok = single(&h.version);
        } else if (keyword == "ID") {
            ok = single(&h.id);
        } else if (keyword == "type") {
            ok = single(&h.type);
        } else {
            ParamKind kind;
            if (keyword == "int")
                kind = ParamKind::Int;
            else if (keyword == "float")
                kind = ParamKind::Float;
            else if (keyword == "angle")
                kind = ParamKind::Angle;
            else if (keyword == "point")
                kind = ParamKind::Point;
            else {
                p.Fail("unknown keyword '" + std::string(keyword) + "'");
                return result;
            }
            ParamDecl decl;
            ok = ParseDeclaration(p, kind, rest, &decl);
            // Identifiers are compared across all kinds and with their case. The test of ok comes
            // first, so a failed declaration keeps its own error.
            if (ok && !seen.insert(decl.identifier).second)
                ok = p.Fail("parameter '" + decl.identifier + "' declared twice");
            // The order of these appends is the slot numbering by which ModuleDeformation sets its
            // values, so nothing may be sorted or left out.
            if (ok) h.params.push_back(std::move(decl));
        }
        if (!ok) return result;
    }
    if (!haveName) {
        result.error = {0, "no '# !name' directive"};
        return result;
    }
    if (result.header.params.empty()) {
        result.error = {0, "no parameter declarations"};
        return result;
    }
    result.ok = true;
    result.error = {};
    return result;
}

}  // namespace deformhost
