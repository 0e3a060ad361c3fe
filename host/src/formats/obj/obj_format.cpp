#include "formats/obj/obj_format.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "formats/text_chunks.h"
#include "platform/output_set.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "util/bits.h"
#include "util/number_text.h"
#include "util/parallel.h"

namespace deformhost {

namespace {

// ---- lines and tokens ----

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// A backslash at p that ends its physical line (a CR may stand between).
inline bool EndsLine(const char* p, const char* e) {
    ++p;
    if (p < e && *p == '\r') ++p;
    return p == e || *p == '\n';
}

// Whether the '\n' at q continues its line: a backslash just before it or before its
// CR, looking no further back than from.
inline bool Continued(const char* from, const char* q) {
    if (q - from >= 1 && q[-1] == '\\') return true;
    return q - from >= 2 && q[-1] == '\r' && q[-2] == '\\';
}

// Bytes that may separate tokens: blanks, a newline inside a continued line, and a
// backslash when it continues the line.
struct SeparatorTable {
    bool maybe[256] = {};
    constexpr SeparatorTable() {
        for (char c : {' ', '\t', '\r', '\v', '\f', '\n', '\\'}) maybe[static_cast<unsigned char>(c)] = true;
    }
};
constexpr SeparatorTable kSeparators;

inline bool Separates(const char* p, const char* e) {
    return kSeparators.maybe[static_cast<unsigned char>(*p)] && (*p != '\\' || EndsLine(p, e));
}

inline const char* SkipBlanks(const char* p, const char* e) {
    while (p < e && Separates(p, e)) ++p;
    return p;
}

inline const char* TokenEnd(const char* p, const char* e) {
    while (p < e && !Separates(p, e)) ++p;
    return p;
}

// The next token of a data line at or after *p: false at the line's end or at a token
// that begins with '#' (the rest of the line is a comment).
inline bool NextToken(const char** p, const char* e, const char** begin, const char** end) {
    const char* b = SkipBlanks(*p, e);
    if (b == e || *b == '#') return false;
    *begin = b;
    *end = *p = TokenEnd(b, e);
    return true;
}

enum class Kind : uint8_t { Other, Vertex, Normal, TexCoord, Face, MaterialLibrary };

Kind Classify(const char* b, const char* e) {
    switch (e - b) {
        case 1:
            return *b == 'v' ? Kind::Vertex : *b == 'f' ? Kind::Face : Kind::Other;
        case 2:
            if (b[0] != 'v') return Kind::Other;
            return b[1] == 'n' ? Kind::Normal : b[1] == 't' ? Kind::TexCoord : Kind::Other;
        case 6:
            return std::memcmp(b, "mtllib", 6) == 0 ? Kind::MaterialLibrary : Kind::Other;
        default:
            return Kind::Other;
    }
}

struct Line {
    const char* begin;    // its first byte
    const char* keyword;  // its first token
    const char* body;     // just after the first token
    const char* end;      // its terminating '\n', or the end of the text
    const char* next;     // the next line's first byte
    uint32_t newlines;    // '\n' bytes from begin to next
    Kind kind;
};

// The logical line at p: physical lines joined where one ends in a backslash, except
// that a comment ends at its first line end (paths in comments end in backslashes).
Line ScanLine(const char* p, const char* e) {
    Line l;
    l.begin = p;
    l.newlines = 0;
    auto find = [e](const char* from) {
        const char* q = static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(e - from)));
        return q != nullptr ? q : e;
    };
    const char* q = find(p);
    const char* first = p;
    while (first < q && IsBlank(*first)) ++first;
    if (first == q || *first != '#') {
        while (q < e && Continued(p, q)) {
            ++l.newlines;
            q = find(q + 1);
        }
    }
    l.end = q;
    l.next = q < e ? q + 1 : e;
    l.newlines += q < e ? 1 : 0;
    l.keyword = SkipBlanks(p, q);
    l.body = TokenEnd(l.keyword, q);
    l.kind = Classify(l.keyword, l.body);
    return l;
}

bool WholeFloat(const char* b, const char* e, float* v) {
    const char* stop = nullptr;
    return ParseFloat(b, e, v, &stop) && stop == e;
}

// The corners of an f line; a polygon of n is fanned into n - 2 triangles.
uint64_t CountCorners(const Line& l) {
    uint64_t corners = 0;
    const char *q = l.body, *tb, *te;
    while (NextToken(&q, l.end, &tb, &te)) ++corners;
    return corners;
}

uint64_t FanTriangles(uint64_t corners) { return corners >= 3 ? corners - 2 : 0; }

enum class IntegerText { Ok, NotAnInteger, OutOfRange };

// An index field: an optional sign and digits, nothing else.
IntegerText ReadInteger(const char* b, const char* e, int64_t* v) {
    if (e - b > 1 && *b == '+' && b[1] >= '0' && b[1] <= '9') ++b;
    std::from_chars_result r = std::from_chars(b, e, *v);
    if (b == e || r.ptr != e) return IntegerText::NotAnInteger;
    if (r.ec == std::errc::result_out_of_range) return IntegerText::OutOfRange;
    return r.ec == std::errc() ? IntegerText::Ok : IntegerText::NotAnInteger;
}

std::string Quoted(const char* b, const char* e) {
    constexpr std::ptrdiff_t kShown = 40;
    std::string s = "'" + std::string(b, static_cast<std::size_t>(std::min(e - b, kShown)));
    return s + (e - b > kShown ? "...'" : "'");
}

// ---- chunks and threads ----

struct Chunk {
    std::size_t begin = 0, end = 0;  // byte offsets of whole lines
    // Counted in the chunk, then turned into what comes before it.
    uint64_t lines = 0, vertices = 0, texCoords = 0, normals = 0, triangles = 0, libraries = 0;
    uint64_t faces = 0;  // only counted, for the file's total
};

// Cuts [from, size) at line ends into pieces of about chunkBytes; a line continued with
// a backslash stays with the next.
std::vector<Chunk> SplitIntoChunks(std::string_view text, std::size_t from, std::size_t chunkBytes) {
    const std::vector<std::size_t> cuts = CutAtLineEnds(
        text, from, text.size(), chunkBytes, [&](const char* q) { return Continued(text.data(), q); });
    std::vector<Chunk> chunks(cuts.size() - 1);
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) chunks[i].begin = cuts[i], chunks[i].end = cuts[i + 1];
    return chunks;
}

// ---- reading ----

// UTF-16 text has a byte order mark or, for the ASCII that OBJ files hold, a NUL in
// most pairs of bytes.
bool LooksLikeUtf16(std::string_view bytes) {
    if (bytes.size() >= 2) {
        unsigned char a = static_cast<unsigned char>(bytes[0]), b = static_cast<unsigned char>(bytes[1]);
        if ((a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF)) return true;
    }
    std::size_t pairs = std::min<std::size_t>(bytes.size(), 512) / 2, oneNul = 0;
    for (std::size_t i = 0; i < pairs; ++i) oneNul += (bytes[2 * i] == 0) != (bytes[2 * i + 1] == 0);
    return pairs > 0 && 2 * oneNul > pairs;
}

void CountChunk(const char* base, Chunk* c) {
    const char* p = base + c->begin;
    const char* e = base + c->end;
    while (p < e) {
        Line l = ScanLine(p, e);
        c->lines += l.newlines;
        switch (l.kind) {
            case Kind::Vertex:
                ++c->vertices;
                break;
            case Kind::TexCoord:
                ++c->texCoords;
                break;
            case Kind::Normal:
                ++c->normals;
                break;
            case Kind::MaterialLibrary:
                ++c->libraries;
                break;
            case Kind::Face:
                ++c->faces;
                c->triangles += FanTriangles(CountCorners(l));
                break;
            case Kind::Other:
                break;
        }
        p = l.next;
    }
}

// Where the chunks put what they parse, each at its own offsets.
struct ParseTarget {
    float* positions;
    float* normalValues;  // per vn line
    uint32_t* triangles;
    uint32_t* cornerNormals;                // the vn line of each fan corner, kNoNormal without one
    uint64_t vertices, texCoords, normals;  // in the whole file
};

struct ChunkResult {
    uint64_t line = 0;  // of the first fault; 0: none
    std::string message;
    bool cornerNormals = false;  // some corner names a vn
    bool colours = false;        // some v line has r g b after x y z
};

struct ElementName {
    const char* one;
    const char* many;
};
constexpr ElementName kVertex{"vertex", "vertices"}, kTexCoord{"texture coordinate", "texture coordinates"},
    kNormal{"normal", "normals"};

std::string Count(uint64_t n, ElementName name) {
    return std::to_string(n) + " " + (n == 1 ? name.one : name.many);
}

// A face corner's index field, resolved: a 0-based element index, or a message.
bool ResolveIndex(const char* b, const char* e, uint64_t before, uint64_t total, ElementName name,
                  uint64_t* index, std::string* message) {
    int64_t raw = 0;
    switch (ReadInteger(b, e, &raw)) {
        case IntegerText::Ok:
            break;
        case IntegerText::NotAnInteger:
            *message = std::string(name.one) + " index " + Quoted(b, e) + " is not an integer";
            return false;
        case IntegerText::OutOfRange:
            *message = std::string(name.one) + " index " + std::string(b, e) + " is out of range";
            return false;
    }
    if (raw > 0 && static_cast<uint64_t>(raw) <= total) {
        *index = static_cast<uint64_t>(raw) - 1;
        return true;
    }
    if (raw < 0 && static_cast<uint64_t>(-(raw + 1)) < before) {
        *index = before - static_cast<uint64_t>(-(raw + 1)) - 1;
        return true;
    }
    std::string why = raw == 0  ? "indices start at 1"
                      : raw > 0 ? "the file has " + Count(total, name)
                                : Count(before, name) + " before this line";
    *message = std::string(name.one) + " index " + std::to_string(raw) + " is out of range (" + why + ")";
    return false;
}

// Parses one chunk into the target; stops at its first fault.
void ParseChunk(const char* base, const Chunk& c, const ParseTarget& out, ChunkResult* result) {
    const char* p = base + c.begin;
    const char* e = base + c.end;
    uint64_t line = c.lines + 1, v = c.vertices, vt = c.texCoords, vn = c.normals, tri = c.triangles;
    std::vector<std::pair<uint32_t, uint32_t>> corners;  // (vertex, vn line) of one face
    std::string message;
    auto fail = [&](std::string m) {
        result->line = line;
        result->message = std::move(m);
    };
    // The numbers after a keyword: `needed` of them into values, any more only checked.
    auto numbers = [&](const Line& l, const char* what, float* values, int needed, const char* shortOf,
                       int* found = nullptr) {
        const char *q = l.body, *tb, *te;
        for (int k = 0;; ++k) {
            if (!NextToken(&q, l.end, &tb, &te)) {
                if (found != nullptr) *found = k;
                if (k >= needed) return true;
                fail(std::string(shortOf) + ", found " + std::to_string(k));
                return false;
            }
            float x = 0;
            if (!WholeFloat(tb, te, &x)) {
                fail(std::string(what) + " " + Quoted(tb, te) + " is not a number");
                return false;
            }
            if (k < needed) values[k] = x;
        }
    };
    while (p < e) {
        Line l = ScanLine(p, e);
        switch (l.kind) {
            case Kind::Vertex: {
                int found = 0;
                if (!numbers(l, "vertex coordinate", out.positions + 3 * v, 3,
                             "a vertex needs three coordinates", &found))
                    return;
                // x y z r g b, as programs that store vertex colours in OBJ write them.
                result->colours |= found >= 6;
                ++v;
                break;
            }
            case Kind::Normal:
                if (!numbers(l, "normal component", out.normalValues + 3 * vn, 3,
                             "a normal needs three components"))
                    return;
                ++vn;
                break;
            case Kind::TexCoord: {
                float unused[1];
                if (!numbers(l, "texture coordinate", unused, 1, "a texture coordinate needs a number"))
                    return;
                ++vt;
                break;
            }
            case Kind::Face: {
                corners.clear();
                const char *q = l.body, *tb, *te;
                while (NextToken(&q, l.end, &tb, &te)) {
                    const char* s1 =
                        static_cast<const char*>(std::memchr(tb, '/', static_cast<std::size_t>(te - tb)));
                    const char* s2 = s1 ? static_cast<const char*>(
                                              std::memchr(s1 + 1, '/', static_cast<std::size_t>(te - s1 - 1)))
                                        : nullptr;
                    if ((s1 ? s1 : te) == tb ||
                        (s2 && std::memchr(s2 + 1, '/', static_cast<std::size_t>(te - s2 - 1)))) {
                        fail("face corner " + Quoted(tb, te) + " is not v, v/vt, v//vn or v/vt/vn");
                        return;
                    }
                    uint64_t vi = 0, ti = 0, ni = kNoNormal;
                    if (!ResolveIndex(tb, s1 ? s1 : te, v, out.vertices, kVertex, &vi, &message))
                        return fail(message);
                    const char* tEnd = s2 ? s2 : te;
                    if (s1 && s1 + 1 < tEnd &&
                        !ResolveIndex(s1 + 1, tEnd, vt, out.texCoords, kTexCoord, &ti, &message))
                        return fail(message);
                    if (s2 && s2 + 1 < te &&
                        !ResolveIndex(s2 + 1, te, vn, out.normals, kNormal, &ni, &message))
                        return fail(message);
                    corners.emplace_back(static_cast<uint32_t>(vi), static_cast<uint32_t>(ni));
                }
                if (corners.size() < 3) {
                    fail("a face needs at least three corners, found " + std::to_string(corners.size()));
                    return;
                }
                for (std::size_t t = 0; t + 2 < corners.size(); ++t, ++tri) {
                    const std::pair<uint32_t, uint32_t>* fan[3] = {&corners[0], &corners[t + 1],
                                                                   &corners[t + 2]};
                    for (int k = 0; k < 3; ++k) {
                        out.triangles[3 * tri + k] = fan[k]->first;
                        out.cornerNormals[3 * tri + k] = fan[k]->second;
                        result->cornerNormals |= fan[k]->second != kNoNormal;
                    }
                }
                break;
            }
            case Kind::MaterialLibrary:
            case Kind::Other:
                break;
        }
        line += l.newlines;
        p = l.next;
    }
}

// ---- the file ----

// How the vn lines are written: each original line j becomes a block of lines.
struct NormalLayout {
    bool changes = false;                // some vn line is written differently
    bool indicesMove = false;            // some face corner's normal index changes
    std::vector<uint8_t> keepsLine;      // per vn line: its original text opens its block
    std::vector<uint32_t> changedBegin;  // per vn line + 1: where its entries in changedPairs start
    std::vector<uint32_t> changedPairs;  // pairs whose normal changed, by vn line, in first-use order
    std::vector<uint64_t> outBefore;     // per vn line + 1: vn lines written before its block
    std::vector<uint64_t> newIndex;      // per pair: its 1-based vn line in the output
};

class ObjFile : public MeshFile {
  public:
    std::shared_ptr<const InputFile> input;
    std::size_t textBegin = 0;  // after a byte order mark
    std::vector<Chunk> chunks;  // counts: what comes before each
    unsigned threads = 1;
    std::size_t chunkBytes = 0;
    uint64_t libraries = 0;            // mtllib lines
    std::vector<float> normalValues;   // per vn line, as read
    std::vector<uint32_t> pairNormal;  // per normal entry: its vn line

    const char* Extension() const override { return ".obj"; }
    bool Write(const std::string& path, OutputSet* outputs, std::string* error) override;
    std::vector<std::string> ReferencedFiles() const override;
    bool ReadSurface(std::string* error) override;
    std::vector<NamedPart> Parts(bool vertices) const override;

  private:
    bool Layout(NormalLayout* layout, std::string* error) const;
};

// The o and g names in first appearance, one list; each part's vertices those its faces
// use. "g" names several groups at once; faces before any name, or under a bare "g",
// are in none.
std::vector<NamedPart> ObjFile::Parts(bool vertices) const {
    const std::string_view bytes = input->bytes();
    const char* p = bytes.data() + textBegin;
    const char* e = bytes.data() + bytes.size();
    std::vector<NamedPart> parts;
    std::map<std::pair<std::string, std::string>, std::size_t> partOf;
    std::vector<std::size_t> current;  // the object's, then the groups'
    std::size_t object = SIZE_MAX;
    std::vector<std::size_t> groups;
    auto named = [&](const char* kind, std::string name) {
        auto it = partOf.emplace(std::make_pair(std::string(kind), name), parts.size());
        if (it.second) {
            NamedPart part;
            part.kind = kind;
            part.name = std::move(name);
            part.index = parts.size();
            parts.push_back(std::move(part));
        }
        return it.first->second;
    };
    const MeshObject& mesh = objects[0];
    uint64_t triangle = 0;
    while (p < e) {
        const Line l = ScanLine(p, e);
        p = l.next;
        const std::size_t keyword = static_cast<std::size_t>(l.body - l.keyword);
        if (l.kind == Kind::Face) {
            const uint64_t n = FanTriangles(CountCorners(l));
            const auto from = static_cast<std::size_t>(3 * triangle),
                       to = static_cast<std::size_t>(3 * (triangle + n));
            triangle += n;
            if (!vertices) continue;
            if (object != SIZE_MAX) current.push_back(object);
            current.insert(current.end(), groups.begin(), groups.end());
            for (std::size_t part : current)
                parts[part].vertices.insert(parts[part].vertices.end(), mesh.triangles.begin() + from,
                                            mesh.triangles.begin() + to);
            current.clear();
            continue;
        }
        if (keyword != 1 || (*l.keyword != 'o' && *l.keyword != 'g')) continue;
        const char* end = l.end;
        while (end > l.body && (IsBlank(end[-1]) || end[-1] == '\r')) --end;
        const char* b = SkipBlanks(l.body, end);
        if (*l.keyword == 'o') {
            object = b < end ? named("object", std::string(b, end)) : SIZE_MAX;
            continue;
        }
        groups.clear();
        const char* tb = nullptr;
        const char* te = nullptr;
        while (NextToken(&b, end, &tb, &te)) groups.push_back(named("group", std::string(tb, te)));
    }
    for (NamedPart& part : parts) {
        std::sort(part.vertices.begin(), part.vertices.end());
        part.vertices.erase(std::unique(part.vertices.begin(), part.vertices.end()), part.vertices.end());
    }
    input->Release(0, bytes.size());
    return parts;
}

bool ObjFile::Layout(NormalLayout* layout, std::string* error) const {
    const MeshObject& o = objects[0];
    const std::size_t lines = normalValues.size() / 3, pairs = pairNormal.size();
    if (o.normals.size() != 3 * pairs) {
        *error = "the normals no longer match the file's (v, vn) pairs";
        return false;
    }
    std::vector<uint32_t> changedCount(lines, 0);
    std::vector<uint8_t> changed(pairs), unchangedUse(lines, 0);
    for (std::size_t k = 0; k < pairs; ++k) {
        uint32_t j = pairNormal[k];
        changed[k] = !SameBits(&o.normals[3 * k], &normalValues[3 * std::size_t(j)], 3);
        if (changed[k])
            ++changedCount[j];
        else
            unchangedUse[j] = 1;
    }
    layout->keepsLine.assign(lines, 1);
    layout->changedBegin.assign(lines + 1, 0);
    layout->outBefore.assign(lines + 1, 0);
    for (std::size_t j = 0; j < lines; ++j) {
        layout->keepsLine[j] = changedCount[j] == 0 || unchangedUse[j];
        layout->changes |= changedCount[j] > 0;
        layout->changedBegin[j + 1] = layout->changedBegin[j] + changedCount[j];
        layout->outBefore[j + 1] = layout->outBefore[j] + layout->keepsLine[j] + changedCount[j];
    }
    if (!layout->changes) return true;
    layout->changedPairs.resize(layout->changedBegin[lines]);
    layout->newIndex.resize(pairs);
    std::vector<uint32_t> filled(lines, 0);
    for (std::size_t k = 0; k < pairs; ++k) {
        uint32_t j = pairNormal[k];
        uint64_t at = layout->outBefore[j] + 1;
        if (changed[k]) {
            layout->changedPairs[layout->changedBegin[j] + filled[j]] = static_cast<uint32_t>(k);
            at += layout->keepsLine[j] + filled[j]++;
        }
        layout->newIndex[k] = at;
        layout->indicesMove |= at != uint64_t(j) + 1;
    }
    return true;
}

// ---- writing ----

// One task's output: runs of the input (long ones referenced, short ones copied into a
// piece of text with the new text), in order.
class TaskOutput {
  public:
    std::vector<std::string> notes;
    bool inputChanged = false;  // its lines are no longer those that were read

    void Reset(const char* input, std::size_t from) {
        input_ = input;
        kept_ = from;
        scratch_.Clear();
        pieces_.clear();
        notes.clear();
        inputChanged = false;
    }
    // Input bytes up to `from` go out as they were; [from, to) is left out.
    void Replace(std::size_t from, std::size_t to) {
        Keep(from);
        kept_ = to;
    }
    void Append(const char* p, std::size_t n) {
        if (pieces_.empty() || pieces_.back().input) pieces_.push_back({false, scratch_.size(), 0});
        scratch_.Append(p, n);
        pieces_.back().size += n;
    }
    void Append(std::string_view s) { Append(s.data(), s.size()); }
    void Finish(std::size_t end) { Keep(end); }

    bool WriteTo(std::FILE* f) const {
        for (const Piece& piece : pieces_) {
            const char* p = piece.input ? input_ + piece.offset : scratch_.data() + piece.offset;
            if (!WriteBytes(f, p, piece.size)) return false;
        }
        return true;
    }

  private:
    // Runs shorter than this are copied, so that the output goes out in few writes.
    static constexpr std::size_t kReferenced = 16384;
    struct Piece {
        bool input;
        std::size_t offset, size;
    };
    void Keep(std::size_t to) {
        if (to <= kept_) return;
        if (to - kept_ >= kReferenced)
            pieces_.push_back({true, kept_, to - kept_});
        else
            Append(input_ + kept_, to - kept_);
        kept_ = to;
    }
    const char* input_ = nullptr;
    std::size_t kept_ = 0;
    TextPiece scratch_;
    std::vector<Piece> pieces_;
};

void AppendTriple(TaskOutput* out, const char* keyword, const float* xyz) {
    char text[4 + 3 * (kFloatTextMax + 1)];
    std::size_t n = std::strlen(keyword);
    std::memcpy(text, keyword, n);
    for (int k = 0; k < 3; ++k) {
        n += FloatText(xyz[k], text + n);
        if (k < 2) text[n++] = ' ';
    }
    out->Append(text, n);
}

// The end of a data line's third token (or of as many as it has).
const char* AfterThird(const Line& l) {
    const char *q = l.body, *tb, *te = l.body;
    for (int k = 0; k < 3 && NextToken(&q, l.end, &tb, &te); ++k) {
    }
    return te;
}

bool IsAbsolutePath(const char* b, const char* e) {
    if (b < e && (*b == '/' || *b == '\\')) return true;
    return e - b >= 2 && ((b[0] >= 'A' && b[0] <= 'Z') || (b[0] >= 'a' && b[0] <= 'z')) && b[1] == ':';
}

struct WriteContext {
    const ObjFile* file;
    const char* base;
    const NormalLayout* layout;
    std::string prefix;       // for relative mtllib paths; empty: none rewritten
    std::string inputFolder;  // where they resolve now
};

// The file names of an mtllib line.
std::vector<std::pair<const char*, const char*>> LibraryNames(const Line& l, const std::string& inputFolder) {
    const char *q = l.body, *tb, *te, *first = nullptr, *last = nullptr;
    std::vector<std::pair<const char*, const char*>> names;
    while (NextToken(&q, l.end, &tb, &te)) {
        names.emplace_back(tb, te);
        if (!first) first = tb;
        last = te;
    }
    // Names may hold spaces: the whole rest of the line is one name when such a file exists.
    int code = 0;
    if (names.size() > 1 &&
        QueryPath(ResolveIn(inputFolder, std::string(first, last)), &code) != PathKind::Missing)
        names.assign(1, {first, last});
    return names;
}

void RewriteLibraries(const WriteContext& w, const Line& l, TaskOutput* out) {
    for (const auto& [b, e] : LibraryNames(l, w.inputFolder)) {
        if (IsAbsolutePath(b, e)) continue;
        std::string name(b, e), moved = w.prefix + name;
        out->Replace(static_cast<std::size_t>(b - w.base), static_cast<std::size_t>(e - w.base));
        out->Append(moved);
        out->notes.push_back("mtllib '" + name + "' rewritten as '" + moved + "'");
    }
}

// Lines [from, to) of the block that the vn line l (the j-th) is written as: its
// original text while any of its pairs kept its bits, then one line per changed pair.
void WriteNormalBlock(const WriteContext& w, const Line& l, uint64_t j, uint64_t from, uint64_t to,
                      TaskOutput* out) {
    const NormalLayout& layout = *w.layout;
    const MeshArray<float>& normals = w.file->objects[0].normals;
    const char* tail = AfterThird(l);
    const bool terminated = l.next != l.end;
    const uint64_t keeps = layout.keepsLine[j], count = layout.outBefore[j + 1] - layout.outBefore[j];
    for (uint64_t i = from; i < to; ++i) {
        if (i < keeps) {
            out->Append(l.begin, static_cast<std::size_t>(l.end - l.begin));
        } else {
            out->Append(l.begin, static_cast<std::size_t>(l.keyword - l.begin));
            AppendTriple(out, "vn ",
                         &normals[3 * std::size_t(layout.changedPairs[layout.changedBegin[j] + i - keeps])]);
            out->Append(tail, static_cast<std::size_t>(l.end - tail));
        }
        if (i + 1 < count || terminated) out->Append("\n", 1);
    }
}

// Rewrites the normal index of each corner whose number changes; returns the face's
// triangle count.
uint64_t RewriteFace(const WriteContext& w, const Line& l, uint64_t firstTriangle, uint64_t vnBefore,
                     TaskOutput* out) {
    const MeshArray<uint32_t>& cornerNormals = w.file->objects[0].cornerNormals;
    const NormalLayout& layout = *w.layout;
    const char *q = l.body, *tb, *te;
    uint64_t corner = 0;
    for (; NextToken(&q, l.end, &tb, &te); ++corner) {
        const char* s1 = static_cast<const char*>(std::memchr(tb, '/', static_cast<std::size_t>(te - tb)));
        const char* s2 =
            s1 ? static_cast<const char*>(std::memchr(s1 + 1, '/', static_cast<std::size_t>(te - s1 - 1)))
               : nullptr;
        int64_t raw = 0;
        if (!s2 || ReadInteger(s2 + 1, te, &raw) != IntegerText::Ok) continue;
        uint64_t slot = corner < 2 ? 3 * firstTriangle + corner : 3 * (firstTriangle + corner - 2) + 2;
        if (slot >= cornerNormals.size() || cornerNormals[slot] == kNoNormal) continue;
        int64_t now = static_cast<int64_t>(layout.newIndex[cornerNormals[slot]]);
        if (raw < 0) now -= static_cast<int64_t>(layout.outBefore[vnBefore]) + 1;
        if (now == raw) continue;
        char text[24];
        std::to_chars_result r = std::to_chars(text, text + sizeof(text), now);
        out->Replace(static_cast<std::size_t>(s2 + 1 - w.base), static_cast<std::size_t>(te - w.base));
        out->Append(text, static_cast<std::size_t>(r.ptr - text));
    }
    return FanTriangles(corner);
}

// What one worker writes: whole lines, or some lines of one large vn block.
struct Task {
    std::size_t begin = 0, end = 0;                     // input lines [begin, end)
    uint64_t vertices = 0, normals = 0, triangles = 0;  // before begin
    bool blockPart = false;  // lines [from, to) of the block of the vn line at begin
    uint64_t from = 0, to = 0;
};

uint64_t BlockLines(const NormalLayout& layout, uint64_t j) {
    return layout.changedBegin[j] == layout.changedBegin[j + 1]
               ? 0
               : layout.outBefore[j + 1] - layout.outBefore[j];
}

// The chunks as tasks; a chunk whose vn lines grow into many lines is cut at its lines,
// and a block of many lines into parts.
std::vector<Task> PlanTasks(const ObjFile& file, const NormalLayout& layout, const char* base) {
    // About a chunk's worth of new vn lines per task, so that no worker holds much.
    const uint64_t kBlockLinesPerTask = std::max<uint64_t>(1, file.chunkBytes / 32);
    std::vector<Task> tasks;
    const uint64_t vnLines = layout.keepsLine.size();
    for (std::size_t i = 0; i < file.chunks.size(); ++i) {
        const Chunk& c = file.chunks[i];
        Task t{c.begin, c.end, c.vertices, c.normals, c.triangles};
        uint64_t lastNormal = i + 1 < file.chunks.size() ? file.chunks[i + 1].normals : vnLines;
        if (!layout.changes ||
            layout.outBefore[lastNormal] - layout.outBefore[c.normals] <= kBlockLinesPerTask) {
            tasks.push_back(t);
            continue;
        }
        Task now = t;  // the counts before the line looked at
        uint64_t lines = 0;
        for (const char* p = base + c.begin; p < base + c.end;) {
            const Line l = ScanLine(p, base + c.end);
            p = l.next;
            const std::size_t at = static_cast<std::size_t>(l.begin - base),
                              next = static_cast<std::size_t>(l.next - base);
            const uint64_t grown =
                l.kind == Kind::Normal && now.normals < vnLines ? BlockLines(layout, now.normals) : 0;
            if (grown > kBlockLinesPerTask) {
                if (at > t.begin) {
                    t.end = at;
                    tasks.push_back(t);
                }
                for (uint64_t from = 0; from < grown; from += kBlockLinesPerTask)
                    tasks.push_back({at, next, now.vertices, now.normals, now.triangles, true, from,
                                     std::min(grown, from + kBlockLinesPerTask)});
            }
            if (l.kind == Kind::Normal) ++now.normals;
            if (l.kind == Kind::Vertex) ++now.vertices;
            if (l.kind == Kind::Face) now.triangles += FanTriangles(CountCorners(l));
            if (grown > kBlockLinesPerTask || (lines += grown) > kBlockLinesPerTask) {
                if (grown <= kBlockLinesPerTask) {
                    t.end = next;
                    tasks.push_back(t);
                }
                t = {next, c.end, now.vertices, now.normals, now.triangles};
                lines = 0;
            }
        }
        if (t.begin < c.end) {
            t.end = c.end;
            tasks.push_back(t);
        }
    }
    return tasks;
}

void WriteTask(const WriteContext& w, const Task& t, TaskOutput* out) {
    const ObjFile& file = *w.file;
    const MeshArray<float>& positions = file.objects[0].positions;
    const bool faces = w.layout->indicesMove && !file.objects[0].cornerNormals.empty();
    const char* p = w.base + t.begin;
    const char* e = w.base + t.end;
    if (t.blockPart) {
        out->Reset(w.base, t.end);
        WriteNormalBlock(w, ScanLine(p, e), t.normals, t.from, t.to, out);
        return;
    }
    uint64_t v = t.vertices, vn = t.normals, tri = t.triangles;
    const uint64_t vertexCount = positions.size() / 3, vnLines = w.layout->keepsLine.size();
    out->Reset(w.base, t.begin);
    while (p < e) {
        Line l = ScanLine(p, e);
        // Someone wrote to the file since it was read: what it holds now is not what was deformed.
        if ((l.kind == Kind::Vertex && v >= vertexCount) || (l.kind == Kind::Normal && vn >= vnLines)) {
            out->inputChanged = true;
            return;
        }
        switch (l.kind) {
            case Kind::Vertex: {
                // Unmoved: the coordinates as read have the same bits.
                const char *q = l.body, *tb, *te = l.body;
                bool same = true;
                for (int k = 0; k < 3 && NextToken(&q, l.end, &tb, &te); ++k) {
                    float x = 0;
                    same = same && WholeFloat(tb, te, &x) &&
                           std::memcmp(&x, &positions[3 * v + k], sizeof x) == 0;
                }
                if (!same) {
                    out->Replace(static_cast<std::size_t>(l.keyword - w.base),
                                 static_cast<std::size_t>(te - w.base));
                    AppendTriple(out, "v ", &positions[3 * v]);
                }
                ++v;
                break;
            }
            case Kind::Normal:
                // A vn line stays as it was unless one of its pairs' normals changed.
                if (w.layout->changes && BlockLines(*w.layout, vn) > 0) {
                    out->Replace(static_cast<std::size_t>(l.begin - w.base),
                                 static_cast<std::size_t>(l.next - w.base));
                    WriteNormalBlock(w, l, vn, 0, BlockLines(*w.layout, vn), out);
                }
                ++vn;
                break;
            case Kind::Face:
                if (faces) tri += RewriteFace(w, l, tri, vn, out);
                break;
            case Kind::MaterialLibrary:
                if (!w.prefix.empty()) RewriteLibraries(w, l, out);
                break;
            case Kind::TexCoord:
            case Kind::Other:
                break;
        }
        p = l.next;
    }
    out->Finish(t.end);
}

std::vector<std::string> ObjFile::ReferencedFiles() const {
    std::vector<std::string> files;
    const std::string folder = FolderOf(input->path());
    const std::string_view bytes = input->bytes();
    const char* e = bytes.data() + bytes.size();
    // Material libraries are named near the top: the scan ends at the last one.
    uint64_t seen = 0;
    for (const char* p = bytes.data() + textBegin; p < e && seen < libraries;) {
        const Line l = ScanLine(p, e);
        if (l.kind == Kind::MaterialLibrary) {
            ++seen;
            for (const auto& [b, end] : LibraryNames(l, folder))
                files.push_back(IsAbsolutePath(b, end) ? std::string(b, end)
                                                       : ResolveIn(folder, std::string(b, end)));
        }
        p = l.next;
    }
    return files;
}

// ---- what a conversion carries ----

// The tokens of a line after its keyword.
std::vector<std::string_view> Tokens(const Line& l) {
    std::vector<std::string_view> tokens;
    const char *q = l.body, *tb, *te;
    while (NextToken(&q, l.end, &tb, &te)) tokens.emplace_back(tb, static_cast<std::size_t>(te - tb));
    return tokens;
}

bool TokenIs(const Line& l, std::string_view word) {
    return std::string_view(l.keyword, static_cast<std::size_t>(l.body - l.keyword)) == word;
}

float NumberOr(const std::vector<std::string_view>& tokens, std::size_t k, float fallback) {
    float v = fallback;
    if (k >= tokens.size() || !WholeFloat(tokens[k].data(), tokens[k].data() + tokens[k].size(), &v))
        return fallback;
    return v;
}

// A material library's basic terms: newmtl, Kd, d (or Tr), map_Kd (its last token the
// file, relative to the library's folder); the other terms are named in *others.
void ReadMaterialLibrary(const std::string& path, std::vector<SurfaceMaterial>* materials,
                         std::set<std::string>* others, std::set<std::string>* notCarried) {
    InputFile file;
    std::string error;
    if (!file.Open(path, &error)) {
        notCarried->insert("the material library '" + path + "' (it cannot be read)");
        return;
    }
    const std::string_view text = file.bytes();
    const char* e = text.data() + text.size();
    SurfaceMaterial* m = nullptr;
    for (const char* p = text.data(); p < e;) {
        const Line l = ScanLine(p, e);
        p = l.next;
        if (l.keyword == l.body || *l.keyword == '#') continue;
        const std::vector<std::string_view> t = Tokens(l);
        if (TokenIs(l, "newmtl")) {
            materials->push_back({});
            m = &materials->back();
            m->name = t.empty()
                          ? ""
                          : std::string(t[0].data(), static_cast<std::size_t>(t.back().end() - t[0].begin()));
        } else if (m == nullptr) {
            continue;
        } else if (TokenIs(l, "Kd")) {
            for (std::size_t k = 0; k < 3; ++k) m->baseColour[k] = NumberOr(t, k, m->baseColour[k]);
        } else if (TokenIs(l, "d")) {
            m->baseColour[3] = NumberOr(t, t.size() > 1 && t[0] == "-halo" ? 1 : 0, 1);
        } else if (TokenIs(l, "Tr")) {
            m->baseColour[3] = 1 - NumberOr(t, 0, 0);
        } else if (TokenIs(l, "map_Kd") && !t.empty()) {
            std::string name(t.back());
            std::replace(name.begin(), name.end(), '\\', '/');
            m->texture = IsAbsolutePath(name.data(), name.data() + name.size())
                             ? name
                             : ResolveIn(FolderOf(path), name);
        } else {
            others->insert(std::string(l.keyword, l.body));
        }
    }
}

// The surface of the one object: per-corner texture coordinates, colours from v lines of
// six numbers, runs of parts (o, g) and materials (usemtl), in one walk of the text.
bool ObjFile::ReadSurface(std::string*) {
    MeshObject& o = objects[0];
    MeshSurface& surface = o.surface;
    std::set<std::string> notCarried, others;
    std::map<std::string, int32_t> materialOf;
    for (const std::string& library : ReferencedFiles()) {
        const std::size_t before = materials.size();
        ReadMaterialLibrary(library, &materials, &others, &notCarried);
        for (std::size_t k = before; k < materials.size(); ++k)
            materialOf.try_emplace(materials[k].name, static_cast<int32_t>(k));
    }
    if (o.stored.texCoords) surface.cornerTexCoords.assign(o.triangles.size(), kNoNormal);
    if (o.stored.colours) surface.colours.assign(4 * o.vertexCount(), 1.0f);
    std::map<std::string, uint32_t> partOf;
    std::string objectName, groupName;
    bool grouped = false;  // a g line since the last o line
    uint32_t part = 0;
    int32_t material = -1;
    uint64_t v = 0, vt = 0, tri = 0, lines = 0, points = 0, freeForm = 0, weights = 0;
    auto enterPart = [&] {
        const std::string name = grouped ? groupName : objectName;
        auto [it, added] = partOf.try_emplace(name, static_cast<uint32_t>(surface.partNames.size()));
        if (added) surface.partNames.push_back(name);
        part = it->second;
    };
    surface.partNames.push_back("");
    partOf[""] = 0;
    const std::string_view bytes = input->bytes();
    const char* e = bytes.data() + bytes.size();
    std::vector<uint32_t> corners;
    std::string message;
    for (const char* p = bytes.data() + textBegin; p < e;) {
        const Line l = ScanLine(p, e);
        p = l.next;
        if (l.kind == Kind::Vertex) {
            const std::vector<std::string_view> t = Tokens(l);
            if (t.size() == 4) ++weights;
            if (t.size() >= 6 && !surface.colours.empty())
                for (std::size_t k = 0; k < 3; ++k) surface.colours[4 * v + k] = NumberOr(t, 3 + k, 1);
            ++v;
        } else if (l.kind == Kind::TexCoord) {
            const std::vector<std::string_view> t = Tokens(l);
            surface.texCoords.push_back(NumberOr(t, 0, 0));
            surface.texCoords.push_back(NumberOr(t, 1, 0));
            ++vt;
        } else if (l.kind == Kind::Face) {
            corners.clear();
            for (std::string_view token : Tokens(l)) {
                const std::size_t s1 = token.find('/');
                const std::size_t s2 = s1 == std::string_view::npos ? s1 : token.find('/', s1 + 1);
                uint64_t ti = kNoNormal;
                const std::size_t tEnd = s2 == std::string_view::npos ? token.size() : s2;
                if (s1 != std::string_view::npos && s1 + 1 < tEnd)
                    ResolveIndex(token.data() + s1 + 1, token.data() + tEnd, vt, surface.texCoords.size() / 2,
                                 kTexCoord, &ti, &message);
                corners.push_back(static_cast<uint32_t>(ti));
            }
            if (surface.runs.empty() || surface.runs.back().part != part ||
                surface.runs.back().material != material)
                surface.runs.push_back({static_cast<std::size_t>(tri), 0, part, material});
            for (std::size_t t = 0; t + 2 < corners.size(); ++t, ++tri) {
                ++surface.runs.back().triangles;
                if (surface.cornerTexCoords.empty()) continue;
                const uint32_t fan[3] = {corners[0], corners[t + 1], corners[t + 2]};
                for (int k = 0; k < 3; ++k) surface.cornerTexCoords[3 * tri + k] = fan[k];
            }
        } else if (TokenIs(l, "o")) {
            const std::vector<std::string_view> t = Tokens(l);
            objectName =
                t.empty() ? ""
                          : std::string(t[0].data(), static_cast<std::size_t>(t.back().end() - t[0].begin()));
            grouped = false;
            enterPart();
        } else if (TokenIs(l, "g")) {
            const std::vector<std::string_view> t = Tokens(l);
            groupName =
                t.empty() ? ""
                          : std::string(t[0].data(), static_cast<std::size_t>(t.back().end() - t[0].begin()));
            grouped = true;
            enterPart();
        } else if (TokenIs(l, "usemtl")) {
            const std::vector<std::string_view> t = Tokens(l);
            const std::string name =
                t.empty() ? ""
                          : std::string(t[0].data(), static_cast<std::size_t>(t.back().end() - t[0].begin()));
            auto [it, added] = materialOf.try_emplace(name, static_cast<int32_t>(materials.size()));
            if (added) materials.push_back({name, {1, 1, 1, 1}, ""});
            material = it->second;
        } else if (TokenIs(l, "l")) {
            ++lines;
        } else if (TokenIs(l, "p")) {
            ++points;
        } else if (TokenIs(l, "curv") || TokenIs(l, "curv2") || TokenIs(l, "surf")) {
            ++freeForm;
        }
    }
    // An OBJ's texture coordinates belong to face corners: with no face, none is carried.
    if (!o.stored.texCoords || surface.cornerTexCoords.empty()) surface.texCoords = {};
    auto count = [](uint64_t n, const char* one, const char* many) {
        return GroupedDigits(n) + " " + (n == 1 ? one : many);
    };
    if (lines > 0) notCarried.insert(count(lines, "line (l)", "lines (l)"));
    if (points > 0) notCarried.insert(count(points, "point element (p)", "point elements (p)"));
    if (freeForm > 0)
        notCarried.insert(count(freeForm, "free-form curve or surface", "free-form curves and surfaces"));
    if (weights > 0) notCarried.insert(count(weights, "vertex weight (w)", "vertex weights (w)"));
    if (!others.empty()) {
        std::string terms;
        for (const std::string& t : others) terms += (terms.empty() ? "" : ", ") + t;
        notCarried.insert("the material terms " + terms);
    }
    notCarried.insert(this->notCarried.begin(), this->notCarried.end());
    this->notCarried.assign(notCarried.begin(), notCarried.end());
    return true;
}

bool ObjFile::Write(const std::string& path, OutputSet* outputs, std::string* error) {
    notes.clear();
    std::FILE* f = outputs->Create(path, error);
    if (f == nullptr) return false;
    const std::string_view bytes = input->bytes();
    NormalLayout layout;
    if (!Layout(&layout, error)) return false;
    WriteContext w{this, bytes.data(), &layout,
                   libraries > 0 && !input->path().empty()
                       ? RelocationPrefix(FolderOf(input->path()), FolderOf(path))
                       : "",
                   FolderOf(input->path())};
    auto failed = [&] {
        *error = CannotWrite(path);
        return false;
    };
    if (!WriteBytes(f, bytes.data(), textBegin)) return failed();
    const std::vector<Task> tasks = PlanTasks(*this, layout, bytes.data());
    bool changedMeanwhile = false;
    bool written = WriteInOrder<TaskOutput>(
        tasks.size(), threads,
        [&](std::size_t i, TaskOutput* out) {
            WriteTask(w, tasks[i], out);
            return true;
        },
        [&](std::size_t i, TaskOutput& piece) {
            TaskOutput* out = &piece;
            for (std::string& note : out->notes)
                if (std::find(notes.begin(), notes.end(), note) == notes.end())
                    notes.push_back(std::move(note));
            if (out->inputChanged) {
                changedMeanwhile = true;
                return false;
            }
            bool sent = out->WriteTo(f);
            input->ReleasePart(tasks[i].begin, tasks[i].end);
            return sent;
        });
    input->Release(0, bytes.size());
    if (changedMeanwhile) {
        *error = "'" + input->path() + "' changed while it was being read";
        return false;
    }
    return written || failed();
}

}  // namespace

std::unique_ptr<MeshFile> ReadObj(std::shared_ptr<const InputFile> input, std::string* error,
                                  const ChunkOptions& options) {
    const std::string_view bytes = input->bytes();
    const char* base = bytes.data();
    if (bytes.empty()) {
        *error = "the mesh has no vertices";
        return nullptr;
    }
    if (LooksLikeUtf16(bytes)) {
        *error = "UTF-16 text: save it as UTF-8";
        return nullptr;
    }
    auto file = std::make_unique<ObjFile>();
    file->format = MeshFormat::Obj;
    file->textBegin = bytes.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    if (std::memchr(base, '\n', bytes.size()) == nullptr) {
        const void* cr = std::memchr(base, '\r', bytes.size());
        if (cr != nullptr && static_cast<const char*>(cr) + 1 < base + bytes.size()) {
            *error = "malformed OBJ: its lines end in CR alone; save it with LF or CR LF line ends";
            return nullptr;
        }
    }
    file->threads = ThreadCount(options.threads);
    file->chunkBytes = ChunkBytes(options, bytes.size(), file->threads);
    file->chunks = SplitIntoChunks(bytes, file->textBegin, file->chunkBytes);
    std::vector<Chunk>& chunks = file->chunks;
    // Each pass lets go of a chunk's pages when done with it: the file is not held whole.
    const InputFile& in = *input;
    ParallelFor(chunks.size(), file->threads, [&](std::size_t i) {
        CountChunk(base, &chunks[i]);
        in.ReleasePart(chunks[i].begin, chunks[i].end);
    });
    in.Release(0, bytes.size());

    Chunk total;
    for (Chunk& c : chunks) {
        Chunk in = c;
        c.lines = total.lines, c.vertices = total.vertices, c.texCoords = total.texCoords;
        c.normals = total.normals, c.triangles = total.triangles, c.libraries = total.libraries;
        total.lines += in.lines, total.vertices += in.vertices, total.texCoords += in.texCoords;
        total.normals += in.normals, total.triangles += in.triangles, total.libraries += in.libraries;
        total.faces += in.faces;
    }
    if (total.vertices == 0) {
        *error = "the mesh has no vertices";
        return nullptr;
    }
    // Indices, normal entries and the new vn lines are 32-bit.
    if (total.vertices >= kNoNormal || total.normals >= kNoNormal / 2 ||
        3 * total.triangles >= kNoNormal / 2) {
        *error = "malformed OBJ: more than 2^31 elements of one kind";
        return nullptr;
    }

    file->objects.resize(1);
    MeshObject& o = file->objects[0];
    o.name = "the mesh";
    o.positions.resize(3 * total.vertices);
    o.triangles.resize(3 * total.triangles);
    o.cornerNormals.resize(3 * total.triangles);
    file->normalValues.resize(3 * total.normals);
    file->libraries = total.libraries;
    ParseTarget target{
        o.positions.data(), file->normalValues.data(), o.triangles.data(), o.cornerNormals.data(),
        total.vertices,     total.texCoords,           total.normals};
    std::vector<ChunkResult> results(chunks.size());
    ParallelFor(chunks.size(), file->threads, [&](std::size_t i) {
        ParseChunk(base, chunks[i], target, &results[i]);
        in.ReleasePart(chunks[i].begin, chunks[i].end);
    });
    in.Release(0, bytes.size());
    bool cornerNormals = false;
    for (const ChunkResult& r : results) {
        if (r.line != 0) {
            *error = "malformed OBJ at line " + std::to_string(r.line) + ": " + r.message;
            return nullptr;
        }
        cornerNormals |= r.cornerNormals;
        o.stored.colours |= r.colours;
    }
    o.stored.faces = total.faces;
    o.stored.texCoords = total.texCoords > 0;
    o.stored.normals = cornerNormals ? StoredAttributes::Normals::Corner : StoredAttributes::Normals::None;

    // Normal entries: the distinct (v, vn) pairs of the corners, in first use; a fan
    // meets a polygon's corners in the polygon's order.
    if (cornerNormals) {
        std::vector<uint32_t> firstPair(total.vertices, kNoNormal), nextPair;
        for (std::size_t i = 0; i < o.cornerNormals.size(); ++i) {
            uint32_t vn = o.cornerNormals[i];
            if (vn == kNoNormal) continue;
            uint32_t v = o.triangles[i], k = firstPair[v];
            while (k != kNoNormal && file->pairNormal[k] != vn) k = nextPair[k];
            if (k == kNoNormal) {
                k = static_cast<uint32_t>(file->pairNormal.size());
                file->pairNormal.push_back(vn);
                o.normalVertex.push_back(v);
                nextPair.push_back(firstPair[v]);
                firstPair[v] = k;
            }
            o.cornerNormals[i] = k;
        }
        o.normals.resize(3 * file->pairNormal.size());
        for (std::size_t k = 0; k < file->pairNormal.size(); ++k)
            std::memcpy(&o.normals[3 * k], &file->normalValues[3 * std::size_t(file->pairNormal[k])],
                        3 * sizeof(float));
    } else {
        o.cornerNormals = {};
    }
    file->input = std::move(input);
    return file;
}

}  // namespace deformhost
