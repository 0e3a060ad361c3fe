/*
 * Turns the text at the head of a PLY file into a Layout, in two steps that must run in order on a
 * fresh Layout. ParsePlyHeader walks the lines, checks the grammar and records the encoding, the
 * elements with their properties, and the offset at which the body starts. ResolveLayout works
 * from that result alone, without the bytes: it matches names to roles, checks types and counts,
 * and computes the offsets that binary patching uses. Both stop at the first fault, leaving the
 * Layout partly filled.
 */
#include "formats/ply/ply_header.h"

#include <charconv>
#include <set>

namespace deformhost::ply {

namespace {

// The index into kTypes is cast straight to Type, so the table must keep its entries in the order
// of the enumerators. On an unknown word *type keeps what it held.
bool TypeNamed(std::string_view word, Type* type) {
    for (int t = 0; t < 8; ++t)
        if (word == kTypes[t].name || word == kTypes[t].sizedName) {
            *type = static_cast<Type>(t);
            return true;
        }
    return false;
}

// The words are views into `line`, so they last only as long as the bytes behind it. A run of
// spaces and tabs is one separator, and a blank line gives an empty vector.
void SplitWords(std::string_view line, std::vector<std::string_view>* words) {
    words->clear();
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size()) return;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        words->push_back(line.substr(start, i - start));
    }
}

std::string UnknownType(std::string_view word) {
    return "unknown type '" + Shown(word) +
           "'; accepted: char, uchar, short, ushort, int, uint, float, double (or int8, uint8, int16, "
           "uint16, "
           "int32, uint32, float32, float64)";
}

}  // namespace

bool ParsePlyHeader(std::string_view bytes, Layout* layout, std::string* error) {
    std::size_t pos = 0, line = 0;
    bool haveFormat = false, haveVertex = false, haveFace = false;
    std::vector<std::string_view> w;
    std::set<std::string_view> names;  // the current element's properties
    // Holds `line` by reference, so the message names the line being read when it is called;
    // returning false lets a check report and leave in one statement.
    auto fail = [&](const std::string& reason) {
        *error = "malformed PLY, header line " + std::to_string(line) + ": " + reason;
        return false;
    };
    for (;;) {
        // Each pass moves pos forward by at least one byte, so the loop ends here at the latest;
        // an empty input ends here too. An end_header on a last line without LF is still accepted,
        // with the body starting at the end of the bytes.
        if (pos >= bytes.size()) {
            *error = "malformed PLY: the header has no end_header line";
            return false;
        }
        std::size_t eol = bytes.find('\n', pos);
        std::string_view text = bytes.substr(pos, (eol == std::string_view::npos ? bytes.size() : eol) - pos);
        // Without this the CR of a CR LF ending would stick to the last word, as SplitWords parts
        // only at spaces and tabs.
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        pos = eol == std::string_view::npos ? bytes.size() : eol + 1;
        ++line;
        SplitWords(text, &w);
        if (line == 1) {
            if (w.size() != 1 || w[0] != "ply") {
                // Classic Mac OS line ends: the header's lines are one line to a reader of LF.
                const bool crOnly = text.substr(0, 4) == "ply\r";
                *error = crOnly
                             ? "malformed PLY: its lines end in CR alone (classic Mac OS line ends), which "
                               "are not read; convert them to LF or CR LF"
                             : "malformed PLY: the file does not begin with a 'ply' line";
                return false;
            }
            continue;
        }
        // Blank lines are passed over after being counted, so the line numbers in messages match
        // the file.
        if (w.empty()) continue;
        const std::string_view key = w[0];
        if (key == "comment" || key == "obj_info") continue;
        if (key == "end_header") {
            if (w.size() != 1) return fail("text after end_header");
            if (!haveFormat) return fail("end_header before a format line");
            // pos is already past this line's LF, so the body begins at the very next byte, even
            // if that byte looks like white space.
            layout->bodyStart = pos;
            break;
        }
        if (key == "format") {
            if (haveFormat) return fail("a second format line");
            if (!layout->elements.empty()) return fail("the format line must come before the elements");
            double version = 0;
            const char* stop = nullptr;
            // The version is compared as a number, and `stop` has to reach the end of the word, so
            // '1.0' with other characters after it is refused.
            if (w.size() != 3 || !ParseDouble(w[2].data(), w[2].data() + w[2].size(), &version, &stop) ||
                stop != w[2].data() + w[2].size() || version != 1.0)
                return fail("accepted: format ascii|binary_little_endian|binary_big_endian 1.0");
            if (w[1] == "ascii")
                layout->encoding = Encoding::Ascii;
            else if (w[1] == "binary_little_endian")
                layout->encoding = Encoding::BinaryLe;
            else if (w[1] == "binary_big_endian")
                layout->encoding = Encoding::BinaryBe;
            else
                return fail("format '" + Shown(w[1]) +
                            "'; accepted: ascii, binary_little_endian, binary_big_endian");
            haveFormat = true;
        } else if (key == "element") {
            if (!haveFormat) return fail("an element before the format line");
            if (w.size() != 3) return fail("accepted: element NAME COUNT");
            Element e;
            e.name = std::string(w[1]);
            e.line = line;
            // A count too big for 64 bits shows in ec, and a minus sign is no match for an
            // unsigned type. The ptr check refuses a word that is only partly a number: '12.0'
            // stops at the '.', two characters in.
            std::from_chars_result r = std::from_chars(w[2].data(), w[2].data() + w[2].size(), e.count);
            if (r.ec != std::errc() || r.ptr != w[2].data() + w[2].size())
                return fail("element count '" + Shown(w[2]) + "' is not a whole number");
            // Flags, not a search of the elements so far: a header of many elements stays linear.
            bool& seen = e.name == "vertex" ? haveVertex : haveFace;
            // For other names `seen` is bound to haveFace but neither read nor set, so such
            // elements may repeat.
            if (e.name == "vertex" || e.name == "face") {
                if (seen) return fail("a second " + e.name + " element");
                seen = true;
            }
            layout->elements.push_back(std::move(e));
            // Property names have to differ only within one element.
            names.clear();
        } else if (key == "property") {
            if (layout->elements.empty()) return fail("a property before any element");
            Property p;
            p.line = line;
            if (w.size() >= 2 && w[1] == "list") {
                if (w.size() != 5) return fail("accepted: property list COUNT_TYPE ITEM_TYPE NAME");
                if (!TypeNamed(w[2], &p.countType)) return fail(UnknownType(w[2]));
                if (Info(p.countType).isFloat)
                    return fail("a list's count type must be an integer type, not '" + std::string(w[2]) +
                                "'");
                if (!TypeNamed(w[3], &p.type)) return fail(UnknownType(w[3]));
                p.list = true;
                p.name = std::string(w[4]);
            } else {
                if (w.size() != 3)
                    return fail("accepted: property TYPE NAME, property list COUNT_TYPE ITEM_TYPE NAME");
                if (!TypeNamed(w[1], &p.type)) return fail(UnknownType(w[1]));
                p.name = std::string(w[2]);
            }
            Element& e = layout->elements.back();
            // The name is the last word in both forms of the line. The set holds views into the
            // header's bytes, not into p.name, so moving p into the vector below does not disturb
            // it.
            if (!names.insert(w.back()).second)
                return fail("property '" + Shown(p.name) + "' twice in element '" + Shown(e.name) + "'");
            e.properties.push_back(std::move(p));
        } else {
            return fail("unknown keyword '" + Shown(key) +
                        "'; accepted: format, element, property, comment, obj_info, end_header (a line of "
                        "free text, as some exporters write 'Created by ...', is PLY only after 'comment')");
        }
    }
    // A list adds only its count here. A vertex of float x, y, z and uchar red comes to 4 + 4 + 4
    // + 1 = 13 in binary and to 4 in ASCII.
    const bool binary = layout->encoding != Encoding::Ascii;
    for (Element& e : layout->elements) {
        for (const Property& p : e.properties) {
            e.hasList = e.hasList || p.list;
            e.minRecord += !binary ? 1 : p.list ? Info(p.countType).size : Info(p.type).size;
        }
    }
    return true;
}

// Finds the vertex values and the face indices.
bool ResolveLayout(Layout* layout, std::string* error) {
    // The parser lets each of these two names through at most once, so no duplicate can overwrite
    // an index; either element may come first.
    for (std::size_t i = 0; i < layout->elements.size(); ++i) {
        if (layout->elements[i].name == "vertex") layout->vertexElement = i;
        if (layout->elements[i].name == "face") layout->faceElement = i;
    }
    if (layout->vertexElement == kNone) {
        *error = "malformed PLY: no vertex element";
        return false;
    }
    const Element& v = layout->elements[layout->vertexElement];
    // Matches by name alone, in any property order; the types are checked below. A role without a
    // property stays kNone.
    for (std::size_t i = 0; i < v.properties.size(); ++i)
        for (int r = 0; r < kRoles; ++r)
            if (v.properties[i].name == kRoleNames[r]) layout->roleProperty[r] = i;
    for (int r = 0; r < 3; ++r) {
        if (layout->roleProperty[r] == kNone) {
            *error = "malformed PLY: the vertex element (header line " + std::to_string(v.line) +
                     ") has no " + kRoleNames[r] + "; it needs x, y and z";
            return false;
        }
        const Property& p = v.properties[layout->roleProperty[r]];
        if (p.list || !Info(p.type).isFloat) {
            *error = "malformed PLY, header line " + std::to_string(p.line) + ": vertex " + p.name + " is " +
                     (p.list ? "a list" : std::string("of type ") + Info(p.type).name) +
                     "; x, y and z must be float or double";
            return false;
        }
    }
    // Normals of another kind (integers, lists) are other properties, kept as they are.
    layout->roles = 6;
    // Normals count only if all three are single floats or doubles: with nx and ny but no nz,
    // roles is 3. kNone is tested first because it is no index into the properties.
    for (int r = 3; r < kRoles; ++r) {
        std::size_t i = layout->roleProperty[r];
        if (i == kNone || v.properties[i].list || !Info(v.properties[i].type).isFloat) layout->roles = 3;
    }
    // The inverse of roleProperty, for the roles in use only: when the normals are left out, their
    // properties keep -1 and the writers pass over them.
    layout->propertyRole.assign(v.properties.size(), -1);
    for (int r = 0; r < layout->roles; ++r) {
        layout->propertyRole[layout->roleProperty[r]] = r;
        layout->roleType[r] = v.properties[layout->roleProperty[r]].type;
    }
    // A list's length can differ from record to record, so fixed offsets exist only without one.
    // For uchar red, then float x, y, z, the entries are (1, 0), (5, 1) and (9, 2).
    if (!v.hasList) {
        std::size_t offset = 0;
        for (std::size_t i = 0; i < v.properties.size(); ++i) {
            if (layout->propertyRole[i] >= 0) layout->fixedRoles.push_back({offset, layout->propertyRole[i]});
            offset += Info(v.properties[i].type).size;
        }
    }
    if (v.count == 0) {
        *error = "the mesh has no vertices";
        return false;
    }
    // The largest count let through, 4294967295, has 4294967294 as its last index.
    if (v.count > std::numeric_limits<uint32_t>::max()) {
        *error = "malformed PLY: " + std::to_string(v.count) + " vertices; at most 4294967295 are read";
        return false;
    }
    if (layout->faceElement != kNone) {
        const Element& f = layout->elements[layout->faceElement];
        // The first property with either name wins; the test on faceList ends the loop there.
        for (std::size_t i = 0; i < f.properties.size() && layout->faceList == kNone; ++i)
            if (f.properties[i].name == "vertex_indices" || f.properties[i].name == "vertex_index")
                layout->faceList = i;
        if (layout->faceList == kNone) {
            *error = "malformed PLY: the face element (header line " + std::to_string(f.line) +
                     ") has no 'vertex_indices' (or 'vertex_index') list";
            return false;
        }
        const Property& p = f.properties[layout->faceList];
        // Only the type is judged here: a signed one passes, and the index values themselves are
        // not looked at.
        if (!p.list || Info(p.type).isFloat) {
            *error = "malformed PLY, header line " + std::to_string(p.line) +
                     ": face indices must be a list of integers, not " +
                     (p.list ? std::string("of ") + Info(p.type).name : std::string("a single value"));
            return false;
        }
    }
    return true;
}

}  // namespace deformhost::ply
