// deformhost on big files, end to end: makes a tube of about 3 million vertices in each
// format the tool is meant to read, runs `deformhost apply` on it, and sets its time
// against a plain cp of the same file in the same run and its peak memory against the
// file's size. A benchmark, not a test: scripts/bench.sh files runs it.
//
//   btt_file_bench [--vertices N] [--dir DIR] [--repeat R] [--tool PATH] [--keep]
//
// Every vertex moves (a twist on both sides and a bend), so the writer formats every
// position. cp and the tool read the file from the page cache alike: it was just
// written, and synced. Each run is a child process; its wall time is measured around
// spawn and wait, its peak resident set comes from wait4 for that child alone. cp runs
// three times and the tool R times (default 1); the medians are compared. Formats the
// tool refuses are skipped with its error as the note.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. RunChild passes it to posix_spawn so that cp and
// the tool inherit the benchmark's own environment.
extern char** environ;

namespace {

// ---- the tube ----

// rings along x from -5 to 5, `around` vertices per ring of radius 1; quads between rings.
struct Tube {
    // There must be at least 2 rings, because Vertex divides by rings - 1. TubeFor keeps to that
    // minimum.
    int rings, around;
    std::size_t vertexCount() const { return static_cast<std::size_t>(rings) * around; }
    std::size_t quadCount() const { return static_cast<std::size_t>(rings - 1) * around; }
    void Vertex(int r, int a, float p[3], float n[3], float t[2]) const {
        // a runs from 0 to around - 1, so the last vertex stops one step short of the full turn
        // and no position is doubled at the seam. The texture u likewise stays below 1.
        const double angle = 2 * 3.14159265358979 * a / around;
        p[0] = static_cast<float>(-5.0 + 10.0 * r / (rings - 1));
        p[1] = static_cast<float>(std::cos(angle));
        p[2] = static_cast<float>(std::sin(angle));
        // The radius is 1, so y and z of the position already form a unit normal. A different
        // radius would need a division here.
        n[0] = 0, n[1] = p[1], n[2] = p[2];
        t[0] = static_cast<float>(static_cast<double>(a) / around);
        t[1] = static_cast<float>(static_cast<double>(r) / (rings - 1));
    }
    // The quad's corners (0-based vertex indices), counter-clockwise seen from outside.
    void Quad(std::size_t q, uint32_t v[4]) const {
        // b wraps to 0 at the end of a ring and closes the tube. With 1000 around, quad 1999 has r
        // = 1, a = 999 and b = 0, giving corners 1999, 1000, 2000 and 2999.
        const uint32_t r = static_cast<uint32_t>(q / around), a = static_cast<uint32_t>(q % around);
        const uint32_t b = (a + 1) % around, w = static_cast<uint32_t>(around);
        v[0] = r * w + a, v[1] = r * w + b, v[2] = (r + 1) * w + b, v[3] = (r + 1) * w + a;
    }
};

// Every quad of the first ring faces the way its corners' normals point: out.
bool WoundOutward(const Tube& t) {
    // One ring is enough: Quad builds the later ones with the same corner order, only shifted
    // along x.
    for (std::size_t q = 0; q < static_cast<std::size_t>(t.around); ++q) {
        uint32_t v[4];
        t.Quad(q, v);
        float p[3][3], n[3][3], uv[2];
        for (int k = 0; k < 3; ++k)
            t.Vertex(static_cast<int>(v[k] / t.around), static_cast<int>(v[k] % t.around), p[k], n[k], uv);
        // Edges from corner 0 to corners 1 and 2; their cross product points to the side from
        // which the corners run counter-clockwise.
        double e1[3], e2[3];
        for (int k = 0; k < 3; ++k) e1[k] = p[1][k] - p[0][k], e2[k] = p[2][k] - p[0][k];
        const double c[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                             e1[0] * e2[1] - e1[1] * e2[0]};
        // Written as a negated "greater than" so that a zero-area quad or a NaN also counts as a
        // failure.
        if (!(c[0] * n[0][0] + c[1] * n[0][1] + c[2] * n[0][2] > 0)) return false;
    }
    return true;
}

// Close to `vertices` vertices as the tool counts them: shared ones for indexed formats,
// three per facet for STL.
Tube TubeFor(std::size_t vertices, bool facets) {
    // An STL quad becomes two facets, so each band between rings holds 6 * 500 = 3000 vertices,
    // against 1000 in an indexed ring.
    const int around = facets ? 500 : 1000;
    const std::size_t perRing =
        facets ? 6 * static_cast<std::size_t>(around) : static_cast<std::size_t>(around);
    // STL vertices belong to the bands between rings, hence one ring more. 3000000 vertices give
    // 3000 rings of 1000 when indexed, or 1001 rings for STL: 1000 bands of 3000. The division
    // rounds down, and the minimum of two rings makes tiny requests larger, at least 2000 vertices
    // indexed or 3000 for STL.
    const int rings = static_cast<int>(std::max<std::size_t>(2, vertices / perRing + (facets ? 1 : 0)));
    return {rings, around};
}

// A buffered writer with fixed-precision float text, as exporters write.
class Out {
  public:
    // A file that cannot be opened ends the whole benchmark, so the format writers need no error
    // checks of their own.
    explicit Out(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {
        if (!f_) {
            std::perror(path.c_str());
            std::exit(1);
        }
    }
    // The tail of the data reaches the file only here. Each writer keeps its Out as a local, so
    // the file is complete when the writer returns and main can take its size.
    ~Out() {
        Flush();
        std::fclose(f_);
    }
    // The string must fit the buffer as a whole; only Bytes handles larger blocks.
    Out& operator<<(const char* s) {
        std::size_t n = std::strlen(s);
        Reserve(n);
        std::memcpy(buf_ + used_, s, n);
        used_ += n;
        return *this;
    }
    // The tube's values stay within 5 in magnitude, so the longest text is like -5.000000, 9
    // characters, well inside the 32 reserved. to_chars adds no terminator; the end it returns
    // becomes the new fill level.
    Out& operator<<(float v) {
        Reserve(32);
        used_ = static_cast<std::size_t>(
            std::to_chars(buf_ + used_, buf_ + sizeof(buf_), v, std::chars_format::fixed, 6).ptr - buf_);
        return *this;
    }
    Out& operator<<(std::size_t v) {
        // A 64-bit count has at most 20 digits.
        Reserve(24);
        used_ = static_cast<std::size_t>(std::to_chars(buf_ + used_, buf_ + sizeof(buf_), v).ptr - buf_);
        return *this;
    }
    void Bytes(const void* p, std::size_t n) {
        // This has to come before the size test: a block larger than the buffer forces a flush, so
        // the direct write below lands after everything queued earlier.
        Reserve(n);
        if (n > sizeof(buf_)) {  // a whole array: straight to the file
            Write(p, n);
            return;
        }
        std::memcpy(buf_ + used_, p, n);
        used_ += n;
    }
    template <typename T>
    void Binary(T v) {
        // The bytes go out in the machine's own order. The binary formats written here are
        // little-endian, so the files are valid only when made on a little-endian machine.
        Bytes(&v, sizeof(v));
    }

  private:
    void Reserve(std::size_t n) {
        if (used_ + n > sizeof(buf_)) Flush();
    }
    void Flush() {
        Write(buf_, used_);
        used_ = 0;
    }
    void Write(const void* p, std::size_t n) {
        // An empty flush is normal, for instance when a large block arrives while the buffer is
        // empty, and is skipped. A short write, such as on a full disk, ends the process.
        if (n && std::fwrite(p, 1, n, f_) != n) {
            std::perror("write");
            std::exit(1);
        }
    }
    std::FILE* f_;
    // The buffer is part of the object, so a local Out takes 1 MiB of stack.
    char buf_[1 << 20];
    std::size_t used_ = 0;
};

void WriteObj(const Tube& t, const std::string& path) {
    Out o(path);
    o << "# tube: " << t.vertexCount() << " vertices\no tube\n";
    float p[3], n[3], uv[2];
    // Three passes over the same vertices, because positions, texture coordinates and normals are
    // written as separate blocks. All three keep ring order, which lets a face use one index for
    // all of them.
    for (int r = 0; r < t.rings; ++r)
        for (int a = 0; a < t.around; ++a)
            t.Vertex(r, a, p, n, uv), o << "v " << p[0] << " " << p[1] << " " << p[2] << "\n";
    for (int r = 0; r < t.rings; ++r)
        for (int a = 0; a < t.around; ++a)
            t.Vertex(r, a, p, n, uv), o << "vt " << uv[0] << " " << uv[1] << "\n";
    for (int r = 0; r < t.rings; ++r)
        for (int a = 0; a < t.around; ++a)
            t.Vertex(r, a, p, n, uv), o << "vn " << n[0] << " " << n[1] << " " << n[2] << "\n";
    o << "s 1\n";
    for (std::size_t q = 0; q < t.quadCount(); ++q) {
        uint32_t v[4];
        t.Quad(q, v);
        o << "f";
        for (uint32_t i : v) {
            // OBJ counts from 1. With 1000 around, quad 0 has corners 0, 1, 1001, 1000 and is
            // written as 1/1/1 2/2/2 1002/1002/1002 1001/1001/1001.
            std::size_t k = std::size_t{i} + 1;
            o << " " << k << "/" << k << "/" << k;
        }
        o << "\n";
    }
}

void WritePly(const Tube& t, const std::string& path, bool binary) {
    Out o(path);
    // The header is shared by both encodings. Its property order, position and then normal, has to
    // match what the vertex loop writes, since a binary reader has nothing else to go by.
    o << "ply\nformat " << (binary ? "binary_little_endian" : "ascii") << " 1.0\nelement vertex "
      << t.vertexCount()
      << "\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\n"
         "property float nz\nelement face "
      << t.quadCount() << "\nproperty list uchar int vertex_indices\nend_header\n";
    float p[3], n[3], uv[2];
    for (int r = 0; r < t.rings; ++r)
        for (int a = 0; a < t.around; ++a) {
            t.Vertex(r, a, p, n, uv);
            if (binary) {
                o.Bytes(p, sizeof(p));
                o.Bytes(n, sizeof(n));
            } else {
                o << p[0] << " " << p[1] << " " << p[2] << " " << n[0] << " " << n[1] << " " << n[2] << "\n";
            }
        }
    for (std::size_t q = 0; q < t.quadCount(); ++q) {
        uint32_t v[4];
        t.Quad(q, v);
        if (binary) {
            // A binary face is 17 bytes: one for the corner count, then four 32-bit indices,
            // matching the "uchar int" list in the header.
            o.Binary<uint8_t>(4);
            for (uint32_t i : v) o.Binary<int32_t>(static_cast<int32_t>(i));
        } else {
            o << "4";
            // Widened because a uint32_t converts equally well to the float and the size_t
            // overload, and the call would be ambiguous.
            for (uint32_t i : v) o << " " << std::size_t{i};
            o << "\n";
        }
    }
}

void WriteStl(const Tube& t, const std::string& path, bool binary) {
    Out o(path);
    const std::size_t facets = 2 * t.quadCount();
    if (binary) {
        // The rest of the 80 bytes is zero. The text must not start with "solid", which many
        // readers take as the sign of an ASCII file.
        char header[80] = "binary STL: tube";
        o.Bytes(header, sizeof(header));
        o.Binary<uint32_t>(static_cast<uint32_t>(facets));
    } else {
        o << "solid tube\n";
    }
    auto corner = [&](uint32_t i, float p[3]) {
        float n[3], uv[2];
        t.Vertex(static_cast<int>(i / t.around), static_cast<int>(i % t.around), p, n, uv);
    };
    for (std::size_t q = 0; q < t.quadCount(); ++q) {
        uint32_t v[4];
        t.Quad(q, v);
        // The quad is cut along the diagonal from corner 0 to corner 2, and both halves keep its
        // winding, so their computed normals point outward too.
        const uint32_t tris[2][3] = {{v[0], v[1], v[2]}, {v[0], v[2], v[3]}};
        for (const auto& tri : tris) {
            float c[3][3];
            for (int k = 0; k < 3; ++k) corner(tri[k], c[k]);
            float e1[3], e2[3], n[3];
            for (int k = 0; k < 3; ++k) e1[k] = c[1][k] - c[0][k], e2[k] = c[2][k] - c[0][k];
            n[0] = e1[1] * e2[2] - e1[2] * e2[1], n[1] = e1[2] * e2[0] - e1[0] * e2[2],
            n[2] = e1[0] * e2[1] - e1[1] * e2[0];
            float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            // A facet with no area gets a zero normal instead of a division by zero.
            for (float& x : n) x = len > 0 ? x / len : 0;
            if (binary) {
                // A binary facet is exactly 50 bytes: 12 for the normal, 36 for the corners and 2
                // for the attribute count. Padding or a missing field would shift every later
                // facet.
                o.Bytes(n, sizeof(n));
                o.Bytes(c, sizeof(c));
                o.Binary<uint16_t>(0);
            } else {
                o << " facet normal " << n[0] << " " << n[1] << " " << n[2] << "\n  outer loop\n";
                for (const auto& p : c) o << "   vertex " << p[0] << " " << p[1] << " " << p[2] << "\n";
                o << "  endloop\n endfacet\n";
            }
        }
    }
    if (!binary) o << "endsolid tube\n";
}

// glTF binary: one mesh of positions, normals, texture coordinates and 32-bit indices.
void WriteGlb(const Tube& t, const std::string& path) {
    const std::size_t nv = t.vertexCount(), ni = 6 * t.quadCount();
    std::vector<float> pos(3 * nv), nrm(3 * nv), uv(2 * nv);
    // glTF requires the bounds of the position accessor, and the JSON precedes the data, so they
    // are gathered while the arrays are filled.
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    for (int r = 0; r < t.rings; ++r)
        for (int a = 0; a < t.around; ++a) {
            std::size_t i = static_cast<std::size_t>(r) * t.around + a;
            t.Vertex(r, a, &pos[3 * i], &nrm[3 * i], &uv[2 * i]);
            for (int k = 0; k < 3; ++k)
                lo[k] = std::min(lo[k], pos[3 * i + k]), hi[k] = std::max(hi[k], pos[3 * i + k]);
        }
    std::vector<uint32_t> idx;
    idx.reserve(ni);
    for (std::size_t q = 0; q < t.quadCount(); ++q) {
        uint32_t v[4];
        t.Quad(q, v);
        idx.insert(idx.end(), {v[0], v[1], v[2], v[0], v[2], v[3]});
    }
    // All elements are 4 bytes wide. The byte offsets in the JSON assume positions, normals,
    // texture coordinates and indices back to back, so the Bytes calls at the end must keep that
    // order.
    const std::size_t bp = pos.size() * 4, bn = nrm.size() * 4, bt = uv.size() * 4, bi = idx.size() * 4;
    std::ostringstream j;
    j << "{\"asset\":{\"version\":\"2.0\",\"generator\":\"btt_file_bench\"},\"scene\":0,\"scenes\":[{"
         "\"nodes\":[0]}],"
      << "\"nodes\":[{\"mesh\":0,\"name\":\"tube\"}],\"meshes\":[{\"primitives\":[{\"attributes\":"
      << "{\"POSITION\":0,\"NORMAL\":1,\"TEXCOORD_0\":2},\"indices\":3}]}],\"buffers\":[{\"byteLength\":"
      << bp + bn + bt + bi << "}],\"bufferViews\":["
      << "{\"buffer\":0,\"byteOffset\":0,\"byteLength\":" << bp
      << ",\"target\":34962},{\"buffer\":0,\"byteOffset\":" << bp << ",\"byteLength\":" << bn
      << ",\"target\":34962},{\"buffer\":0,\"byteOffset\":" << bp + bn << ",\"byteLength\":" << bt
      << ",\"target\":34962},{\"buffer\":0,\"byteOffset\":" << bp + bn + bt << ",\"byteLength\":" << bi
      << ",\"target\":34963}],\"accessors\":["
      << "{\"bufferView\":0,\"componentType\":5126,\"count\":" << nv << ",\"type\":\"VEC3\",\"min\":["
      << lo[0] << "," << lo[1] << "," << lo[2] << "],\"max\":[" << hi[0] << "," << hi[1] << "," << hi[2]
      << "]},{\"bufferView\":1,\"componentType\":5126,\"count\":" << nv
      << ",\"type\":\"VEC3\"},{\"bufferView\":2,\"componentType\":5126,\"count\":" << nv
      << ",\"type\":\"VEC2\"},{\"bufferView\":3,\"componentType\":5125,\"count\":" << ni
      << ",\"type\":\"SCALAR\"}]}";
    // Chunks must be a multiple of 4 bytes long, and JSON is padded with spaces. The binary chunk
    // needs no padding, being made of 4-byte values.
    std::string json = j.str();
    while (json.size() % 4) json += ' ';
    // Lengths in this format are 32-bit, so the file must stay under 4 GiB. The default 3000000
    // vertices come to 167976000 bytes of arrays.
    const uint32_t binLength = static_cast<uint32_t>(bp + bn + bt + bi);
    Out o(path);
    o.Binary<uint32_t>(0x46546C67);  // "glTF"
    o.Binary<uint32_t>(2);
    // The total covers the 12-byte file header and an 8-byte header before each of the two chunks.
    o.Binary<uint32_t>(static_cast<uint32_t>(12 + 8 + json.size() + 8 + binLength));
    o.Binary<uint32_t>(static_cast<uint32_t>(json.size()));
    o.Binary<uint32_t>(0x4E4F534A);  // "JSON"
    o.Bytes(json.data(), json.size());
    o.Binary<uint32_t>(binLength);
    o.Binary<uint32_t>(0x004E4942);  // "BIN\0"
    o.Bytes(pos.data(), bp);
    o.Bytes(nrm.data(), bn);
    o.Bytes(uv.data(), bt);
    o.Bytes(idx.data(), bi);
}

// ---- running and measuring ----

struct Measured {
    // Stays -1 when the child could not be started, which main treats like a refusal by the tool.
    int exitCode = -1;
    double seconds = 0;
    long peakKb = 0;  // ru_maxrss of the child alone
};

Measured RunChild(const std::vector<std::string>& args, const std::string& log) {
    std::vector<char*> argv;
    // posix_spawn wants mutable pointers but does not change the strings. They point into args,
    // which outlives the call.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order added: standard output is first opened on the truncated log,
    // then standard error is made a copy of it. Reversed, errors would go to the benchmark's own
    // output.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    Measured m;
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    // posix_spawn does not search PATH, so the first argument must be a path, as with /bin/cp.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return m;
    }
    int status = 0;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    // A child killed by a signal reports 128 plus its number, as shells do: signal 9 becomes 137.
    m.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    m.peakKb = usage.ru_maxrss;
    return m;
}

// Sorts its own copy, so the caller's run order is kept. An even count yields the upper middle
// value: 1, 2, 3, 4 gives 3. No runs give 0.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::uintmax_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

// The tool's error line in a log, else its last line.
std::string ErrorLine(const std::string& path) {
    // A log that cannot be opened reads as having no lines, and the result is an empty string.
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line)) {
        if (line.find("error") != std::string::npos) return line;
        last = line;
    }
    return last;
}

struct Format {
    const char* name;
    const char* extension;
    bool facets;  // three vertices per facet (STL)
    // Upper limits as multiples: the median time against cp's median, and the peak memory against
    // the input file's size.
    double timeTarget, memoryTarget;
    void (*write)(const Tube&, const std::string&);
};

std::string Here() {
    char exe[4096];
    // readlink does not terminate the text, so the string is built from the returned length. On
    // failure the result is empty.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    std::string p(exe, n > 0 ? static_cast<std::size_t>(n) : 0);
    return p.substr(0, p.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t vertices = 3000000;
    std::string dir = Here() + "/files", tool = BTT_DEFORMHOST_PATH;
    int repeat = 1;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following argument and moves i past it, so the loop does not read the value as
        // an option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--vertices")
            vertices = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--dir")
            dir = value();
        else if (a == "--repeat")
            repeat = std::max(1, std::atoi(value().c_str()));
        else if (a == "--tool")
            tool = value();
        else if (a == "--keep")
            keep = true;
        else {
            std::fprintf(stderr, "usage: %s [--vertices N] [--dir DIR] [--repeat R] [--tool PATH] [--keep]\n",
                         argv[0]);
            return 2;
        }
    }
    // Creates only the last directory level; the parents must exist. A directory already there is
    // used as it is.
    mkdir(dir.c_str(), 0755);

    // The lambdas fix the binary flag. They capture nothing, which is what lets them convert to
    // the plain function pointer in Format.
    const Format formats[] = {
        {"OBJ with vt/vn", ".obj", false, 15, 2, WriteObj},
        {"binary PLY", ".ply", false, 5, 2,
         [](const Tube& t, const std::string& p) { WritePly(t, p, true); }},
        {"binary STL", ".stl", true, 5, 2, [](const Tube& t, const std::string& p) { WriteStl(t, p, true); }},
        {"GLB", ".glb", false, 5, 2, WriteGlb},
        {"ASCII PLY", ".ply", false, 15, 2,
         [](const Tube& t, const std::string& p) { WritePly(t, p, false); }},
        {"ASCII STL", ".stl", true, 15, 2,
         [](const Tube& t, const std::string& p) { WriteStl(t, p, false); }},
    };
    const std::vector<std::string> settings = {"--set", "s_Left_Twist=40",   "--set", "s_Right_Twist=40",
                                               "--set", "s_Bend_Strength=2", "-q"};

    std::printf("deformhost apply end to end against cp of the same file; tool %s\n", tool.c_str());
    std::printf("%-15s %10s %8s %8s %9s %7s %8s %9s %7s  %s\n", "file", "vertices", "MB", "cp s", "apply s",
                "ratio", "target", "peak/file", "target", "");
    std::vector<std::string> notes;
    int index = 0;
    for (const Format& f : formats) {
        const Tube tube = TubeFor(vertices, f.facets);
        if (!WoundOutward(tube)) {
            std::fprintf(stderr, "the tube's quads are not wound counter-clockwise seen from outside\n");
            return 1;
        }
        const std::string in = dir + "/tube" + std::to_string(index) + f.extension;
        const std::string out = dir + "/out" + std::to_string(index) + f.extension, copy = dir + "/copy";
        // The index keeps apart formats that share an extension, such as the two PLY files. It
        // advances here, after the input and output names have used it.
        const std::string log = dir + "/log" + std::to_string(index++) + ".txt";
        f.write(tube, in);
        const std::size_t counted = f.facets ? 6 * tube.quadCount() : tube.vertexCount();
        const double mb = static_cast<double>(FileSize(in)) / 1e6;

        std::vector<double> cp, apply;
        std::vector<long> peaks;
        // The new file's pages reach the disk before any timing, so neither cp nor the
        // tool waits for that writeback; each copy goes before the next starts.
        sync();
        for (int k = 0; k < 3; ++k) {
            // cp and the tool share one log, truncated by each run, so after the tool's loop it
            // holds the output of the tool's last run.
            cp.push_back(RunChild({"/bin/cp", in, copy}, log).seconds);
            unlink(copy.c_str());
        }
        // Declared outside the loop because the last run's exit code decides below between a
        // result row and a skip. repeat is at least 1, so it is always filled.
        Measured m;
        for (int k = 0; k < repeat; ++k) {
            // A new output each time, as each cp makes a new copy.
            unlink(out.c_str());
            std::vector<std::string> args = {tool, "apply", in, "-o", out};
            args.insert(args.end(), settings.begin(), settings.end());
            m = RunChild(args, log);
            // One failed run is enough to skip the format, even if earlier runs succeeded.
            if (m.exitCode != 0) break;
            apply.push_back(m.seconds);
            peaks.push_back(m.peakKb);
        }
        if (m.exitCode != 0) {
            std::printf("%-15s %10zu %8.1f %8.3f %9s  skipped, see below\n", f.name, counted, mb, Median(cp),
                        "-");
            // The log has to be read here, before it is deleted at the end of the round.
            notes.push_back(std::string(f.name) + ": the tool refuses it: " + ErrorLine(log));
        } else {
            const double ratio = Median(apply) / Median(cp);
            // The largest peak of all runs counts, not the median. ru_maxrss is in KiB on Linux,
            // hence the 1024: a peak of 200000 KiB on a 100 MB file gives 2.05x and misses a
            // target of 2.
            const double memory = static_cast<double>(*std::max_element(peaks.begin(), peaks.end())) *
                                  1024.0 / static_cast<double>(FileSize(in));
            char timeTarget[32], memoryTarget[32];
            std::snprintf(timeTarget, sizeof(timeTarget), "<= %gx", f.timeTarget);
            std::snprintf(memoryTarget, sizeof(memoryTarget), "<= %gx", f.memoryTarget);
            std::printf("%-15s %10zu %8.1f %8.3f %9.3f %6.1fx %8s %8.2fx %7s  %s\n", f.name, counted, mb,
                        Median(cp), Median(apply), ratio, timeTarget, memory, memoryTarget,
                        ratio <= f.timeTarget && memory <= f.memoryTarget ? "met" : "missed");
        }
        // Shows each row as soon as its format is done, even when the output goes to a pipe.
        std::fflush(stdout);
        unlink(out.c_str());
        unlink(log.c_str());
        // --keep saves only the generated input; outputs and logs are deleted either way.
        if (!keep) unlink(in.c_str());
    }
    for (const std::string& n : notes) std::printf("note: %s\n", n.c_str());
    std::printf(
        "peak = the tool's largest resident set (wait4), file = the input's size; medians of 3 cp and %d "
        "apply "
        "runs\n",
        repeat);
    return 0;
}
