// What a conversion carries of a PLY file beyond positions, normals and faces: vertex
// colours (red green blue alpha, integers scaled to 0..1) and texture coordinates (u v,
// s t, texture_u texture_v, texture_s texture_t), read in one walk of the vertex records.
#include <cmath>
#include <string>
#include <vector>

#include "formats/ply/ply_file.h"
#include "util/number_text.h"
#include "util/text.h"

namespace deformhost::ply {

namespace {

// The property of the vertex element named one of names, or kNone.
std::size_t Find(const Element& e, std::initializer_list<const char*> names) {
    // The outer loop runs over the names, so an earlier name wins wherever it stands in the file:
    // with both r and red present, red is taken. List properties are passed over, since they hold
    // no single value per vertex.
    for (const char* name : names)
        for (std::size_t p = 0; p < e.properties.size(); ++p)
            if (!e.properties[p].list && e.properties[p].name == name) return p;
    return kNone;
}

// A value on 0..1: an integer type's over its range, a float type's as it is.
double Scaled(double v, Type t) {
    // Only the upper end of the range divides, with no clamping: a uchar 51 gives 51 / 255 = 0.2,
    // and a negative value of a signed type stays negative.
    const TypeInfo& info = Info(t);
    return info.isFloat || info.max <= 0 ? v : v / static_cast<double>(info.max);
}

// Walks the vertex records, giving each property's value as a double (lists skipped).
class RecordWalk {
  public:
    RecordWalk(const Layout& layout, std::string_view bytes) : layout_(layout), bytes_(bytes) {
        // An ASCII body read in chunks has its vertex range in vertexLines and vertexLinesEnd; the
        // other bodies have it in vertexBegin and vertexEnd.
        const bool lines = layout.encoding == Encoding::Ascii && layout.chunked;
        p_ = bytes.data() + (lines ? layout.vertexLines : layout.vertexBegin);
        end_ = bytes.data() + (lines ? layout.vertexLinesEnd : layout.vertexEnd);
        // True when the file's byte order differs from the host's. Value returns from its ASCII
        // branch without looking at it.
        swap_ = (layout.encoding == Encoding::BinaryBe) != kHostBigEndian;
    }
    // The next record's values into values (one per property); false past the end.
    bool Next(std::vector<double>* values) {
        const Element& e = layout_.elements[layout_.vertexElement];
        // Cleared for each record, so a list property's slot reads 0 rather than a value left from
        // the record before.
        values->assign(e.properties.size(), 0);
        for (std::size_t k = 0; k < e.properties.size(); ++k) {
            const Property& prop = e.properties[k];
            if (prop.list) {
                double n = 0;
                if (!Value(prop.countType, &n)) return false;
                // The entries are read only to move p_ past them; without this the properties
                // after the list would be taken from the wrong place.
                for (int64_t i = 0; i < static_cast<int64_t>(n); ++i) {
                    double unused;
                    if (!Value(prop.type, &unused)) return false;
                }
                continue;
            }
            if (!Value(prop.type, &(*values)[k])) return false;
        }
        return true;
    }

  private:
    bool Value(Type t, double* v) {
        if (layout_.encoding != Encoding::Ascii) {
            const std::size_t size = Info(t).size;
            // The bytes left are checked before the load, so a record cut short at end_ ends the
            // walk instead of reading past it.
            if (static_cast<std::size_t>(end_ - p_) < size) return false;
            *v = Info(t).isFloat ? static_cast<double>(LoadReal(p_, t, swap_))
                                 : static_cast<double>(LoadInteger(p_, t, swap_));
            p_ += size;
            return true;
        }
        while (p_ < end_ && IsSpace(*p_)) ++p_;
        // Line ends are blanks too, so a record is made up by the number of its values and not by
        // its line.
        const char* stop = nullptr;
        if (p_ >= end_ || !ParseDouble(p_, end_, v, &stop)) return false;
        p_ = stop;
        return true;
    }

    const Layout& layout_;
    std::string_view bytes_;
    const char *p_ = nullptr, *end_ = nullptr;
    bool swap_ = false;
};

}  // namespace

// Settles which properties serve as colours and texture coordinates, adds the rest to notCarried,
// and only then walks the records, if there is something to fetch. It returns true on each path;
// absent properties are not an error.
bool PlyFile::ReadSurface(std::string*) {
    if (layout.vertexElement == kNone) return true;
    const Element& e = layout.elements[layout.vertexElement];
    const std::size_t colour[4] = {Find(e, {"red", "r", "diffuse_red"}),
                                   Find(e, {"green", "g", "diffuse_green"}),
                                   Find(e, {"blue", "b", "diffuse_blue"}), Find(e, {"alpha", "a"})};
    const std::size_t tex[2] = {Find(e, {"u", "s", "texture_u", "texture_s"}),
                                Find(e, {"v", "t", "texture_v", "texture_t"})};
    // Red, green and blue count only together. Alpha is optional, and without the other three it
    // is listed as not carried.
    const bool colours = colour[0] != kNone && colour[1] != kNone && colour[2] != kNone;
    const bool texCoords = tex[0] != kNone && tex[1] != kNone;
    MeshObject& o = objects[0];
    std::vector<std::string> left;
    for (std::size_t k = 0; k < e.properties.size(); ++k) {
        // A role of 0 or more marks a property already taken as a position or normal component.
        const bool used =
            static_cast<int>(k) < static_cast<int>(layout.propertyRole.size()) && layout.propertyRole[k] >= 0;
        bool carried = used;
        for (std::size_t c = 0; c < 4; ++c) carried = carried || (colours && colour[c] == k);
        for (std::size_t c = 0; c < 2; ++c) carried = carried || (texCoords && tex[c] == k);
        if (!carried) left.push_back("vertex " + e.properties[k].name);
    }
    for (std::size_t el = 0; el < layout.elements.size(); ++el) {
        if (el == layout.vertexElement) continue;
        const Element& other = layout.elements[el];
        if (el != layout.faceElement) {
            left.push_back("element " + other.name);
            continue;
        }
        // Of the face element only the list at faceList is carried, so its other properties are
        // named one by one, while a further element is named whole.
        for (std::size_t k = 0; k < other.properties.size(); ++k)
            if (k != layout.faceList) left.push_back("face " + other.properties[k].name);
    }
    if (!left.empty()) {
        std::string list;
        for (const std::string& l : left) list += (list.empty() ? "" : ", ") + l;
        notCarried.push_back("the PLY properties and elements " + list);
    }
    if (!colours && !texCoords) return true;
    // The fill values remain where nothing is read: alpha is 1 in a file without it, and vertices
    // past an early end of the walk stay white with texture coordinates 0 0.
    if (colours) o.surface.colours.assign(4 * o.vertexCount(), 1.0f);
    if (texCoords) o.surface.texCoords.assign(2 * o.vertexCount(), 0.0f);
    RecordWalk walk(layout, input->bytes());
    std::vector<double> values;
    // Next has to be called once per vertex, in order, for v to match the record it returns.
    for (std::size_t v = 0; v < o.vertexCount() && walk.Next(&values); ++v) {
        for (std::size_t c = 0; c < 4 && colours; ++c)
            if (colour[c] != kNone)
                o.surface.colours[4 * v + c] =
                    static_cast<float>(Scaled(values[colour[c]], e.properties[colour[c]].type));
        // Texture coordinates are copied unscaled, whatever their type.
        for (std::size_t c = 0; c < 2 && texCoords; ++c)
            o.surface.texCoords[2 * v + c] = static_cast<float>(values[tex[c]]);
    }
    return true;
}

}  // namespace deformhost::ply
