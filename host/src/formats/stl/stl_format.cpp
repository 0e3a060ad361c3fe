#include "formats/stl/stl_format.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>

#include "formats/text_chunks.h"
#include "platform/output_buffer.h"
#include "platform/output_set.h"
#include "util/bits.h"
#include "util/number_text.h"
#include "util/parallel.h"
#include "util/vec3.h"

namespace deformhost {

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "binary STL floats are copied in the host's order");

constexpr std::size_t kPrefixBytes = 84;  // the 80-byte header and the facet count
constexpr std::size_t kFacetBytes = 50;   // normal, three corners (twelve floats), two attribute bytes

uint32_t BinaryFacetCount(std::string_view bytes) {
    uint32_t count = 0;
    std::memcpy(&count, bytes.data() + 80, 4);
    return count;
}

bool BinarySizeHolds(std::string_view bytes) {
    return bytes.size() >= kPrefixBytes &&
           bytes.size() == kPrefixBytes + kFacetBytes * uint64_t(BinaryFacetCount(bytes));
}

// The right-hand normal of the triangle of nine coordinates, unnormalised, in double.
void Winding(const float* corners, double out[3]) {
    double e1[3], e2[3];
    for (int k = 0; k < 3; ++k) {
        e1[k] = double(corners[3 + k]) - double(corners[k]);
        e2[k] = double(corners[6 + k]) - double(corners[k]);
    }
    Cross(e1, e2, out);
}

// What a facet's normal becomes through the deformation.
enum class NormalFate : uint8_t {
    AsRead,          // written as read: the corners kept their bits, or it is zero
    Winding,         // the deformed triangle's unit normal by the right-hand rule
    AgainstWinding,  // its opposite, where the stored normal pointed against the winding
    Zero,            // the deformed triangle is degenerate
};

// A stored normal in the triangle's plane, or not finite, counts as on the winding's side.
NormalFate FateOf(const float stored[3], const float before[9], const float after[9]) {
    if (SameBits(before, after, 9)) return NormalFate::AsRead;
    if (stored[0] == 0 && stored[1] == 0 && stored[2] == 0) return NormalFate::AsRead;
    double now[3];
    Winding(after, now);
    double length = Length(now);
    if (!(length > 0) || !std::isfinite(length)) return NormalFate::Zero;
    double was[3];
    Winding(before, was);
    double side = stored[0] * was[0] + stored[1] * was[1] + stored[2] * was[2];
    return side < 0 ? NormalFate::AgainstWinding : NormalFate::Winding;
}

// The new normal of a facet whose fate is not AsRead, from its deformed corners.
void NewNormal(NormalFate fate, const float after[9], float out[3]) {
    out[0] = out[1] = out[2] = 0;
    if (fate == NormalFate::Zero) return;
    double now[3];
    Winding(after, now);
    double length = Length(now);
    if (!(length > 0) || !std::isfinite(length)) return;
    double scale = (fate == NormalFate::AgainstWinding ? -1 : 1) / length;
    for (int k = 0; k < 3; ++k) out[k] = float(now[k] * scale);
}

// ---- ASCII text ----

struct Blanks {
    bool is[256] = {};
    constexpr Blanks() {
        for (unsigned char c : {' ', '\t', '\n', '\r', '\v', '\f'}) is[c] = true;
    }
};
constexpr Blanks kBlanks;

bool IsBlank(char c) { return kBlanks.is[static_cast<unsigned char>(c)]; }

// A token as a message quotes it: at most 24 bytes, unprintable bytes as \xNN.
std::string Quoted(std::string_view token) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "'";
    for (std::size_t i = 0; i < token.size() && i < 24; ++i) {
        unsigned char c = static_cast<unsigned char>(token[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (token.size() > 24) out += "...";
    return out + "'";
}

// The blank-separated tokens of a text, with the line each stands on (a line ends at
// LF, CR LF or a lone CR).
class Tokens {
  public:
    explicit Tokens(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {
        if (text.substr(0, 3) == "\xef\xbb\xbf") p_ += 3;  // a UTF-8 byte order mark
    }

    // The next token; empty at the end of the text.
    std::string_view Next() {
        SkipBlanks();
        const char* begin = p_;
        while (p_ < end_ && !IsBlank(*p_)) ++p_;
        lastLine_ = line_;
        return {begin, static_cast<std::size_t>(p_ - begin)};
    }

    // Takes the next token if it is keyword (lower-case letters, matched in any case).
    bool Keyword(std::string_view keyword) {
        SkipBlanks();
        const std::size_t n = keyword.size();
        if (static_cast<std::size_t>(end_ - p_) < n || (p_ + n < end_ && !IsBlank(p_[n]))) return false;
        for (std::size_t i = 0; i < n; ++i)
            if ((p_[i] | 0x20) != keyword[i]) return false;
        p_ += n;
        lastLine_ = line_;
        return true;
    }

    // Takes the next token if it is a number as ParseFloat reads it, whole.
    bool Number(std::string_view* token, float* value) {
        SkipBlanks();
        const char* stop = nullptr;
        if (!ParseFloat(p_, end_, value, &stop) || (stop < end_ && !IsBlank(*stop))) return false;
        *token = {p_, static_cast<std::size_t>(stop - p_)};
        p_ = stop;
        lastLine_ = line_;
        return true;
    }

    // The rest of the current line, without its outer blanks (a solid's name).
    std::string_view RestOfLine() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t')) ++p_;
        const char* begin = p_;
        while (p_ < end_ && *p_ != '\n' && *p_ != '\r') ++p_;
        const char* last = p_;
        while (last > begin && IsBlank(last[-1])) --last;
        return {begin, static_cast<std::size_t>(last - begin)};
    }

    bool AtEnd() {
        SkipBlanks();
        return p_ == end_;
    }

    // The line of the next token (or of the end), and of the last one taken.
    std::size_t line() const { return line_; }
    std::size_t lastLine() const { return lastLine_; }

  private:
    void SkipBlanks() {
        while (p_ < end_ && IsBlank(*p_)) {
            if (*p_ == '\n' || (*p_ == '\r' && (p_ + 1 == end_ || p_[1] != '\n'))) ++line_;
            ++p_;
        }
    }

    const char* p_;
    const char* end_;
    std::size_t line_ = 1, lastLine_ = 1;
};

// One facet as the walk over an ASCII text finds it: its twelve number tokens (the
// normal's, then the corners'), and their values when the walk reads them.
struct AsciiFacet {
    std::string_view tokens[12];
    float values[12];
};

// Walks an ASCII STL text (solids of facets) and hands each facet to visit. Tolerated:
// keywords in any case, any blanks and line breaks between tokens, names after
// "endsolid" that differ from the solid's, solids without facets, a UTF-8 byte order
// mark. False with *error ("line N: reason") at the first fault; *notSolid when the
// text does not begin with "solid". With kRead false the numbers are only delimited
// (the text was read once already). A part of a text cut just before a "facet" begins
// inside a solid (startsInSolid) and, but for the last part, ends inside one
// (endsInSolid): its walk is false where it does not.
template <bool kRead, class Visit>
bool WalkAscii(std::string_view text, Visit&& visit, std::string* error, bool* notSolid,
               bool startsInSolid = false, bool endsInSolid = false) {
    Tokens tokens(text);
    auto fail = [&](const std::string& reason) {
        *error = "line " + std::to_string(tokens.line()) + ": " + reason;
        return false;
    };
    auto failAtEnd = [&](const std::string& reason) {
        *error = "line " + std::to_string(tokens.lastLine()) + ": the file ends " + reason;
        return false;
    };
    // What stands where keyword was expected, for the message.
    auto found = [&](const char* expected, std::size_t facetLine) {
        if (tokens.AtEnd())
            return failAtEnd(facetLine ? "inside the facet begun on line " + std::to_string(facetLine)
                                       : std::string("where ") + expected + " is expected");
        return fail(std::string(expected) + " expected, found " + Quoted(tokens.Next()));
    };
    *notSolid = !startsInSolid && !tokens.Keyword("solid");
    if (*notSolid) return fail(tokens.AtEnd() ? "no 'solid' line" : "it does not begin with 'solid'");
    AsciiFacet facet;
    bool resumed = startsInSolid;
    for (;;) {
        const std::size_t solidLine = tokens.line();
        const std::string_view name = resumed ? std::string_view() : tokens.RestOfLine();
        resumed = false;
        for (;;) {
            if (tokens.Keyword("endsolid")) break;
            if (!tokens.Keyword("facet")) {
                if (tokens.AtEnd() && endsInSolid) return true;
                if (tokens.AtEnd())
                    return failAtEnd("inside solid " + Quoted(name) + " (begun on line " +
                                     std::to_string(solidLine) + "), with no 'endsolid'");
                return found("'facet' or 'endsolid'", 0);
            }
            const std::size_t facetLine = tokens.line();
            auto numbers = [&](int first) {
                for (int k = first; k < first + 3; ++k) {
                    if (kRead ? tokens.Number(&facet.tokens[k], &facet.values[k])
                              : !(facet.tokens[k] = tokens.Next()).empty())
                        continue;
                    if (tokens.AtEnd()) return found("a number", facetLine);
                    return fail(Quoted(tokens.Next()) + " is not a number");
                }
                return true;
            };
            if (!tokens.Keyword("normal")) return found("'normal'", facetLine);
            if (!numbers(0)) return false;
            if (!tokens.Keyword("outer")) return found("'outer'", facetLine);
            if (!tokens.Keyword("loop")) return found("'loop'", facetLine);
            for (int corner = 0; corner < 3; ++corner) {
                if (tokens.Keyword("vertex")) {
                    if (!numbers(3 + 3 * corner)) return false;
                } else if (tokens.Keyword("endloop")) {
                    return fail("the facet begun on line " + std::to_string(facetLine) + " has " +
                                std::to_string(corner) + (corner == 1 ? " vertex" : " vertices") + ", not 3");
                } else {
                    return found("'vertex'", facetLine);
                }
            }
            if (!tokens.Keyword("endloop")) {
                if (tokens.Keyword("vertex"))
                    return fail("the facet begun on line " + std::to_string(facetLine) +
                                " has more than 3 vertices");
                return found("'endloop'", facetLine);
            }
            if (!tokens.Keyword("endfacet")) return found("'endfacet'", facetLine);
            visit(facet);
        }
        tokens.RestOfLine();
        if (tokens.AtEnd() && endsInSolid) return fail("the part ends outside a solid");
        if (tokens.AtEnd()) return true;
        if (!tokens.Keyword("solid")) return found("'solid' or the end of the file", 0);
    }
}

// Offsets that cut text into parts of about chunkBytes for WalkAscii, each after the
// first beginning with a line whose first token is "facet": 0, cut 1, ..., size. A
// token after a line end stands in no name, so in ASCII STL that is a facet's start.
std::vector<std::size_t> FacetCuts(std::string_view text, std::size_t chunkBytes) {
    std::vector<std::size_t> cuts = {0};
    const char* base = text.data();
    const char* end = base + text.size();
    std::size_t from = chunkBytes;
    while (from < text.size()) {
        const char* nl = static_cast<const char*>(std::memchr(base + from, '\n', text.size() - from));
        if (nl == nullptr) break;
        const char* t = nl + 1;
        while (t < end && IsBlank(*t)) ++t;
        bool facet = end - t >= 5 && (t + 5 == end || IsBlank(t[5]));
        for (int k = 0; k < 5 && facet; ++k) facet = (t[k] | 0x20) == "facet"[k];
        from = static_cast<std::size_t>(nl + 1 - base);
        if (!facet || from >= text.size()) continue;
        cuts.push_back(from);
        from += chunkBytes;
    }
    cuts.push_back(text.size());
    return cuts;
}

// ---- writing ----

// ---- the file ----

// One object: the facets' corners in file order (three vertices each, triangles 0 1 2,
// 3 4 5, ...), all solids of an ASCII file together, so that one box spans the whole
// file as it spans one model. The facet normals stay out of the object (they stand at
// no vertex): FinishDeformation decides each one's fate, Write writes it; a Write
// without FinishDeformation writes every normal as read.
class StlFile : public MeshFile {
  public:
    StlFile(std::shared_ptr<const InputFile> input, const ChunkOptions& options) : input_(std::move(input)) {
        objects.resize(1);
        objects[0].name = "the mesh";
        threads_ = options.serial ? 1 : ThreadCount(options.threads);
        chunkBytes_ = ChunkBytes(options, input_->bytes().size(), threads_);
        // Binary blocks of about a chunk's bytes; the plain pass takes the facets in one.
        block_ = options.serial ? std::numeric_limits<std::size_t>::max() / 2
                                : std::max<std::size_t>(1, chunkBytes_ / kFacetBytes);
    }

    const char* Extension() const override { return ".stl"; }

    bool ReadBinary(std::string* error) {
        format = MeshFormat::StlBinary;
        std::string_view bytes = input_->bytes();
        const uint32_t count = BinaryFacetCount(bytes);
        if (!Allocate(count, error)) return false;
        float* positions = objects[0].positions.data();
        ReleaseBehindParts release(*input_, Blocks(count), BlockEnd(count));
        ParallelFor(Blocks(count), threads_, [&](std::size_t b) {
            const std::size_t end = std::min<std::size_t>(count, (b + 1) * block_);
            for (std::size_t f = b * block_; f < end; ++f)
                std::memcpy(positions + 9 * f, bytes.data() + kPrefixBytes + kFacetBytes * f + 12, 36);
            release.Done(b);
        });
        input_->Release(0, bytes.size());
        return true;
    }

    // False with *walkError when the text is not ASCII STL (*notSolid: it does not begin
    // with "solid"), or with *error when it is but cannot be taken.
    bool ReadAscii(std::string* walkError, bool* notSolid, std::string* error, const ChunkOptions& options) {
        format = MeshFormat::StlAscii;
        if (options.partsRead != nullptr) *options.partsRead = 0;
        if (!options.serial && ReadAsciiChunked()) {
            if (options.partsRead != nullptr) *options.partsRead = cuts_.size() - 1;
            return true;
        }
        // Not cut into parts that walk, or at fault: the plain walk takes it and names the fault.
        cuts_.clear();
        firstFacet_.clear();
        std::string_view text = input_->bytes();
        ReleaseBehind release(*input_);
        bool ok = WalkAscii<true>(
            text,
            [&](const AsciiFacet& facet) {
                readNormals_.insert(readNormals_.end(), facet.values, facet.values + 3);
                readCorners_.insert(readCorners_.end(), facet.values + 3, facet.values + 12);
                const std::size_t at = static_cast<std::size_t>(facet.tokens[11].data() - text.data());
                if (readNormals_.size() == 3 * kSampleFacets)
                    Reserve(text.size() * kSampleFacets / at * 9 / 8);
                release.Reached(at);
            },
            walkError, notSolid);
        if (!ok || !Allocate(readNormals_.size() / 3, error)) return false;
        std::memcpy(objects[0].positions.data(), readCorners_.data(), readCorners_.size() * sizeof(float));
        return true;
    }

    bool FinishDeformation(const Deformation&, NormalMode mode, NormalReport* report, std::string*) override {
        const std::size_t count = FacetCount();
        fates_.assign(count, NormalFate::AsRead);
        if (mode != NormalMode::Keep) {
            const float* positions = objects[0].positions.data();
            ReleaseBehindParts release(*input_, Blocks(count), BlockEnd(count));
            ParallelFor(Blocks(count), threads_, [&](std::size_t b) {
                const std::size_t end = std::min(count, (b + 1) * block_);
                for (std::size_t f = b * block_; f < end; ++f) {
                    float normal[3], corners[9];
                    ReadFacet(f, normal, corners);
                    fates_[f] = FateOf(normal, corners, positions + 9 * f);
                }
                if (format == MeshFormat::StlBinary) release.Done(b);
            });
            if (format == MeshFormat::StlBinary) input_->Release(0, input_->bytes().size());
        }
        if (!objects[0].surface.facetNormals.empty()) FacetNormalsForConversion();
        for (NormalFate fate : fates_) {
            if (fate == NormalFate::AsRead)
                ++report->kept;
            else
                ++report->fromFaces;
        }
        return true;
    }

    // The facet normals a conversion writes: as Write writes them, but a zero one (which
    // readers take as the winding's) the triangle's unit normal by the right-hand rule.
    // Binary attribute bytes that are not zero are not carried.
    bool ReadSurface(std::string*) override {
        FacetNormalsForConversion();
        if (format != MeshFormat::StlBinary) return true;
        uint64_t attributes = 0;
        for (std::size_t f = 0; f < FacetCount(); ++f) {
            const char* record = input_->bytes().data() + kPrefixBytes + kFacetBytes * f;
            attributes += record[48] != 0 || record[49] != 0;
        }
        if (attributes > 0)
            notCarried.push_back("the attribute bytes of " + std::to_string(attributes) +
                                 (attributes == 1 ? " facet" : " facets"));
        return true;
    }

    void FacetNormalsForConversion() {
        const std::size_t count = FacetCount();
        MeshArray<float>& normals = objects[0].surface.facetNormals;
        normals.resize(3 * count);
        const float* positions = objects[0].positions.data();
        for (std::size_t f = 0; f < count; ++f) {
            float stored[3], corners[9];
            ReadFacet(f, stored, corners);
            const bool zero = stored[0] == 0 && stored[1] == 0 && stored[2] == 0;
            const NormalFate fate = Fate(f) != NormalFate::AsRead ? Fate(f)
                                    : zero                        ? NormalFate::Winding
                                                                  : NormalFate::AsRead;
            if (fate == NormalFate::AsRead)
                std::memcpy(&normals[3 * f], stored, sizeof stored);
            else
                NewNormal(fate, positions + 9 * f, &normals[3 * f]);
        }
    }

    bool Write(const std::string& path, OutputSet* outputs, std::string* error) override {
        std::FILE* f = outputs->Create(path, error);
        if (f == nullptr) return false;
        if (!cuts_.empty()) return WriteAsciiChunked(f, path, error);
        if (format == MeshFormat::StlBinary && threads_ > 1) return WriteBinaryBlocks(f, path, error);
        OutputBuffer sink(f);
        if (format == MeshFormat::StlBinary) {
            WriteBinary(&sink);
        } else if (!WriteAscii(&sink)) {
            *error = "'" + input_->path() + "' changed while it was read";
            return false;
        }
        if (!sink.Finish()) {
            *error = CannotWrite(path);
            return false;
        }
        return true;
    }

  private:
    std::size_t FacetCount() const { return objects[0].positions.size() / 9; }

    // Facets a block of binary work on all cores takes.
    std::size_t Blocks(std::size_t facets) const { return (facets + block_ - 1) / block_; }
    // Where block b's records end in a binary file.
    std::function<std::size_t(std::size_t)> BlockEnd(std::size_t facets) const {
        return [facets, block = block_](std::size_t b) {
            return kPrefixBytes + kFacetBytes * std::min(facets, (b + 1) * block);
        };
    }

    // The text cut before facets into parts walked on all cores; false where a part does
    // not walk as one of a whole (the file's fault or its layout).
    bool ReadAsciiChunked() {
        const std::string_view text = input_->bytes();
        std::vector<std::size_t> cuts = FacetCuts(text, chunkBytes_);
        const std::size_t parts = cuts.size() - 1;
        struct alignas(64) Part {
            bool ok = false;
            std::vector<float> normals, corners;
        };
        std::vector<Part> read(parts);
        ReleaseBehindParts release(*input_, parts, [&](std::size_t i) { return cuts[i + 1]; });
        ParallelFor(parts, threads_, [&](std::size_t i) {
            Part& part = read[i];
            std::string unused;
            bool notSolid = false;
            part.ok = WalkAscii<true>(
                text.substr(cuts[i], cuts[i + 1] - cuts[i]),
                [&](const AsciiFacet& facet) {
                    part.normals.insert(part.normals.end(), facet.values, facet.values + 3);
                    part.corners.insert(part.corners.end(), facet.values + 3, facet.values + 12);
                },
                &unused, &notSolid, i > 0, i + 1 < parts);
            release.Done(i);
        });
        input_->Release(0, text.size());
        std::vector<std::size_t> first(parts + 1, 0);
        for (std::size_t i = 0; i < parts; ++i) {
            if (!read[i].ok) return false;
            first[i + 1] = first[i] + read[i].normals.size() / 3;
        }
        std::string unused;
        if (!Allocate(first.back(), &unused)) return false;
        readNormals_.resize(3 * first.back());
        readCorners_.resize(9 * first.back());
        float* positions = objects[0].positions.data();
        ParallelFor(parts, threads_, [&](std::size_t i) {
            Part& part = read[i];
            std::copy(part.normals.begin(), part.normals.end(), readNormals_.begin() + 3 * first[i]);
            std::copy(part.corners.begin(), part.corners.end(), readCorners_.begin() + 9 * first[i]);
            std::copy(part.corners.begin(), part.corners.end(), positions + 9 * first[i]);
            part = Part();
        });
        cuts_ = std::move(cuts);
        firstFacet_ = std::move(first);
        return true;
    }

    bool WriteAsciiChunked(std::FILE* f, const std::string& path, std::string* error) const {
        const std::string_view text = input_->bytes();
        std::atomic<bool> changed{false};
        ReleaseBehindParts release(*input_, cuts_.size() - 1, [&](std::size_t i) { return cuts_[i + 1]; });
        const bool ok = WriteInOrder<TextPiece>(
            cuts_.size() - 1, threads_,
            [&](std::size_t i, TextPiece* out) {
                out->Clear();
                const bool walked = WriteAsciiPart(i, out);
                if (!walked) changed = true;
                return walked;
            },
            [&](std::size_t i, const TextPiece& out) {
                const bool sent = WriteBytes(f, out.data(), out.size());
                release.Done(i);
                return sent;
            });
        input_->Release(0, text.size());
        if (ok) return true;
        *error = changed ? "'" + input_->path() + "' changed while it was read" : CannotWrite(path);
        return false;
    }

    // Facet f's text from `copied` to the end of its last number: the bytes between the
    // numbers as they are, each number as read where its value kept its bits, else as
    // FloatText. Returns where the copy stopped. Out: TextPiece or OutputBuffer.
    template <typename Out>
    const char* WriteFacetText(std::size_t f, const AsciiFacet& facet, const float* positions,
                               const char* copied, Out* out) const {
        const float* now = positions + 9 * f;
        const NormalFate fate = Fate(f);
        float normal[3];
        if (fate == NormalFate::AsRead)
            std::memcpy(normal, readNormals_.data() + 3 * f, 12);
        else
            NewNormal(fate, now, normal);
        for (int k = 0; k < 12; ++k) {
            const float was = k < 3 ? readNormals_[3 * f + k] : readCorners_[9 * f + k - 3];
            const float value = k < 3 ? normal[k] : now[k - 3];
            const std::string_view token = facet.tokens[k];
            out->Append(copied, token.data());
            if (SameBits(was, value))
                out->Append(token.data(), token.size());
            else
                out->Advance(FloatText(value, out->Room(kFloatTextMax)));
            copied = token.data() + token.size();
        }
        return copied;
    }

    // Part i of the text with the moved numbers as FloatText, as WriteAscii writes it.
    bool WriteAsciiPart(std::size_t i, TextPiece* out) const {
        const std::string_view text = input_->bytes().substr(cuts_[i], cuts_[i + 1] - cuts_[i]);
        const char* copied = text.data();
        const float* positions = objects[0].positions.data();
        std::size_t f = firstFacet_[i];
        const std::size_t last = firstFacet_[i + 1];
        std::string unused;
        bool notSolid = false;
        const bool walked = WalkAscii<false>(
            text,
            [&](const AsciiFacet& facet) {
                if (f >= last) {
                    f = last + 1;  // more facets than were read
                    return;
                }
                copied = WriteFacetText(f++, facet, positions, copied, out);
            },
            &unused, &notSolid, i > 0, i + 2 < cuts_.size());
        if (!walked || f != last) return false;
        out->Append(copied, text.data() + text.size());
        return true;
    }

    // The values as read grow by the facet; once the first facets show how long they are,
    // room for the whole file (and some) is taken at once.
    static constexpr std::size_t kSampleFacets = 4096;
    void Reserve(std::size_t facets) {
        readNormals_.reserve(3 * facets);
        readCorners_.reserve(9 * facets);
    }

    bool Allocate(std::size_t count, std::string* error) {
        // Vertex indices are 32-bit: three a facet.
        if (count > UINT32_MAX / 3) {
            *error = GroupedDigits(count) + " facets: more than the " + GroupedDigits(UINT32_MAX / 3) +
                     " this tool takes";
            return false;
        }
        if (count == 0) {
            *error = "the mesh has no facets";
            return false;
        }
        MeshObject& object = objects[0];
        object.positions.resize(9 * count);
        object.stored.faces = count;
        object.stored.normals = StoredAttributes::Normals::Facet;
        // Triangle t is corners 3t, 3t + 1, 3t + 2; only previews need them listed.
        object.readTriangles = [count, threads = threads_, block = block_](MeshObject* o) {
            o->triangles.resize(3 * count);
            uint32_t* triangles = o->triangles.data();
            ParallelFor((count + block - 1) / block, threads, [&](std::size_t b) {
                const std::size_t end = 3 * std::min<std::size_t>(count, (b + 1) * block);
                for (std::size_t i = 3 * b * block; i < end; ++i) triangles[i] = static_cast<uint32_t>(i);
            });
        };
        return true;
    }

    // The normal and corners of facet f as read.
    void ReadFacet(std::size_t f, float normal[3], float corners[9]) const {
        if (format == MeshFormat::StlBinary) {
            const char* record = input_->bytes().data() + kPrefixBytes + kFacetBytes * f;
            std::memcpy(normal, record, 12);
            std::memcpy(corners, record + 12, 36);
        } else {
            std::memcpy(normal, readNormals_.data() + 3 * f, 12);
            std::memcpy(corners, readCorners_.data() + 9 * f, 36);
        }
    }

    NormalFate Fate(std::size_t f) const { return fates_.empty() ? NormalFate::AsRead : fates_[f]; }

    // Facet f's record as it is written: its normal (as read, or new from its corners),
    // the corners now, the attribute bytes as read.
    void FacetRecord(std::size_t f, char* out) const {
        const char* record = input_->bytes().data() + kPrefixBytes + kFacetBytes * f;
        const float* corners = objects[0].positions.data() + 9 * f;
        const NormalFate fate = Fate(f);
        if (fate == NormalFate::AsRead) {
            std::memcpy(out, record, 12);
        } else {
            float normal[3];
            NewNormal(fate, corners, normal);
            std::memcpy(out, normal, 12);
        }
        std::memcpy(out + 12, corners, 36);
        std::memcpy(out + 48, record + 48, 2);
    }

    void WriteBinary(OutputBuffer* sink) const {
        sink->Append(input_->bytes().data(), kPrefixBytes);
        const std::size_t count = FacetCount();
        ReleaseBehind release(*input_);
        for (std::size_t f = 0; f < count; ++f) {
            FacetRecord(f, sink->Room(kFacetBytes));
            sink->Advance(kFacetBytes);
            release.Reached(kPrefixBytes + kFacetBytes * f);
        }
    }

    // The records a block at a time on all cores, written in order.
    bool WriteBinaryBlocks(std::FILE* f, const std::string& path, std::string* error) const {
        const std::size_t count = FacetCount();
        ReleaseBehindParts release(*input_, Blocks(count), BlockEnd(count));
        const bool ok = WriteBytes(f, input_->bytes().data(), kPrefixBytes) &&
                        WriteInOrder<TextPiece>(
                            Blocks(count), threads_,
                            [&](std::size_t b, TextPiece* out) {
                                const std::size_t first = b * block_, end = std::min(count, first + block_);
                                out->Clear();
                                char* to = out->Room(kFacetBytes * (end - first));
                                for (std::size_t k = first; k < end; ++k)
                                    FacetRecord(k, to + kFacetBytes * (k - first));
                                out->Advance(kFacetBytes * (end - first));
                                return true;
                            },
                            [&](std::size_t b, const TextPiece& out) {
                                const bool sent = WriteBytes(f, out.data(), out.size());
                                release.Done(b);
                                return sent;
                            });
        input_->Release(0, input_->bytes().size());
        if (!ok) *error = CannotWrite(path);
        return ok;
    }

    // False when the text no longer walks as it did when read (the file changed under its
    // mapping).
    bool WriteAscii(OutputBuffer* sink) const {
        std::string_view text = input_->bytes();
        const char* copied = text.data();
        const float* positions = objects[0].positions.data();
        const std::size_t count = FacetCount();
        std::size_t f = 0;
        std::string unused;
        bool notSolid = false;
        ReleaseBehind release(*input_);
        const bool walked = WalkAscii<false>(
            text,
            [&](const AsciiFacet& facet) {
                if (f >= count) {
                    f = count + 1;  // more facets than were read
                    return;
                }
                copied = WriteFacetText(f++, facet, positions, copied, sink);
                release.Reached(static_cast<std::size_t>(copied - text.data()));
            },
            &unused, &notSolid);
        if (!walked || f != count) return false;
        sink->Append(copied, text.data() + text.size());
        return true;
    }

    std::shared_ptr<const InputFile> input_;
    // ASCII only (binary files hold them in their bytes): the facets' values as read.
    std::vector<float> readNormals_, readCorners_;
    std::vector<NormalFate> fates_;
    // Read in parts: where they begin (and the text's end), and the first facet of each
    // (and the count); empty when read in one walk.
    std::vector<std::size_t> cuts_, firstFacet_;
    unsigned threads_ = 1;
    std::size_t chunkBytes_ = 0, block_ = 1;
};

// Whether the first bytes, where a binary file keeps its header and facet count, could
// all be text: then a file that fails both readings is told about its ASCII fault first.
bool BeginsAsText(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size() && i < kPrefixBytes; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if ((c < 0x20 && !IsBlank(bytes[i])) || c == 0x7f) return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<MeshFile> ReadStl(std::shared_ptr<const InputFile> input, std::string* error,
                                  const ChunkOptions& options) {
    const std::string_view bytes = input->bytes();
    auto file = std::make_unique<StlFile>(input, options);
    try {
        // Binary files are told by their size alone: their headers often begin with "solid".
        if (BinarySizeHolds(bytes)) {
            if (!file->ReadBinary(error)) return nullptr;
            return file;
        }
        std::string asciiError;
        bool notSolid = false;
        if (file->ReadAscii(&asciiError, &notSolid, error, options)) return file;
        if (asciiError.empty()) return nullptr;
        // What the binary reading found, said as the lead ("binary STL ...") or after the
        // ASCII fault ("nor is it binary STL: it ...").
        const bool tooShort = bytes.size() < kPrefixBytes;
        const std::string size = GroupedDigits(bytes.size()) + " bytes";
        const std::string count =
            tooShort ? std::string()
                     : "says " + GroupedDigits(BinaryFacetCount(bytes)) + " facets (" +
                           GroupedDigits(kPrefixBytes + kFacetBytes * uint64_t(BinaryFacetCount(bytes))) +
                           " bytes) but the file has " + size;
        if (BeginsAsText(bytes) && !notSolid)
            *error = "ASCII STL " + asciiError + "; nor is it binary STL: " +
                     (tooShort ? "the file has " + size + ", fewer than its 84-byte header and facet count"
                               : "it " + count);
        else
            *error = (tooShort ? "the file has " + size +
                                     ", fewer than binary STL's 84-byte header and facet count"
                               : "binary STL " + count) +
                     "; nor is it ASCII STL: " + (notSolid ? "it does not begin with 'solid'" : asciiError);
    } catch (const std::bad_alloc&) {
        *error = "not enough memory for its facets";
    }
    return nullptr;
}

}  // namespace deformhost
