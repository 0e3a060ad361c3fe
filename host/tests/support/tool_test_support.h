// Shared by the host tool's end-to-end tests: running the built tool, temporary
// folders, and the module's own result for a set of positions, computed through dlopen.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "interface/entry_signatures.h"

namespace tooltest {

inline const std::string kFixtures = DEFORMHOST_TEST_FIXTURES;

// ---- running the tool ----

struct RunResult {
    int exitCode;
    std::string out, err;
};

inline std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Base64 (with padding), for data URIs the fixtures embed.
inline std::string Base64(const std::string& bytes) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? k[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? k[v & 63] : '=';
    }
    return out;
}

inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/deformhost_test_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf " + Quote(path_)).c_str()); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }
    std::vector<std::string> Entries() const { return EntriesOf(path_); }
    static std::vector<std::string> EntriesOf(const std::string& folder) {
        std::vector<std::string> names;
        DIR* d = opendir(folder.c_str());
        if (d == nullptr) return names;
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
        closedir(d);
        return names;
    }

  private:
    std::string path_;
};

inline std::string Command(const std::string& tool, const std::vector<std::string>& args) {
    std::string cmd = Quote(tool);
    for (const std::string& a : args) cmd += " " + Quote(a);
    return cmd;
}

// In the sanitizer builds LeakSanitizer would list its suppressions on the tool's stderr,
// which the tests read as the tool's own.
inline const std::string kSanitizerQuiet = "LSAN_OPTIONS=\"$LSAN_OPTIONS:print_suppressions=0\"";

// What the tests run and the modules they name to it: this build's own, or another
// build's (the Windows deformhost.exe under Wine, with its DLLs) where
// DEFORMHOST_TEST_TOOL, DEFORMHOST_TEST_TOOL_MODULE and DEFORMHOST_TEST_TOOL_PARTIAL_MODULE say.
inline std::string FromEnvironment(const char* variable, const char* own) {
    const char* other = std::getenv(variable);
    return other != nullptr && *other != '\0' ? other : own;
}
inline const std::string kTool = FromEnvironment("DEFORMHOST_TEST_TOOL", DEFORMHOST_TEST_TOOL);
inline const std::string kToolModule = FromEnvironment("DEFORMHOST_TEST_TOOL_MODULE", DEFORMHOST_TEST_MODULE);
inline const std::string kToolPartialModule =
    FromEnvironment("DEFORMHOST_TEST_TOOL_PARTIAL_MODULE", DEFORMHOST_TEST_PARTIAL_MODULE);

// Runs the tool with stdout and stderr in files (so stderr is no terminal), after the
// environment assignments in `env` ("NAME=value ...").
// Whether the tool run is this build's own (not one named by DEFORMHOST_TEST_TOOL).
inline bool ToolIsThisBuilds() { return kTool == DEFORMHOST_TEST_TOOL; }

inline RunResult RunTool(const std::vector<std::string>& args, const std::string& env = "",
                         const std::string& tool = kTool) {
    TempDir capture;
    std::string cmd = kSanitizerQuiet + " " + env + (env.empty() ? "" : " ") + Command(tool, args);
    cmd += " >" + Quote(capture / "out") + " 2>" + Quote(capture / "err") + " </dev/null";
    int status = std::system(cmd.c_str());
    RunResult r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    r.out = Slurp(capture / "out");
    r.err = Slurp(capture / "err");
    return r;
}

// ---- the module, loaded as a host loads it ----

struct ReferenceModule {
    void* handle = dlopen(DEFORMHOST_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
    BttSetBoundFn SetBound = reinterpret_cast<BttSetBoundFn>(dlsym(handle, "SetBound"));
    BttSetParameter1fFn SetParameter1f =
        reinterpret_cast<BttSetParameter1fFn>(dlsym(handle, "SetParameter1f"));
    BttSetParameter3fFn SetParameter3f =
        reinterpret_cast<BttSetParameter3fFn>(dlsym(handle, "SetParameter3f"));
    BttProcessFn Process = reinterpret_cast<BttProcessFn>(dlsym(handle, "Process"));
};

// Slots 0..7 and the point of slot 8, as this test means them (not as the tool reads them).
struct Slots {
    float one[8] = {0, 0, 1, 1, 0, 0, 0, 0};  // the header's defaults
    float point[3] = {0, 0, 0};
};

inline std::vector<float> ModuleResult(std::vector<float> positions, const Slots& slots) {
    static ReferenceModule module;
    EXPECT_NE(module.handle, nullptr);
    float lo[3], hi[3];
    for (int k = 0; k < 3; ++k) lo[k] = hi[k] = positions[k];
    for (std::size_t i = 0; i < positions.size(); i += 3)
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], positions[i + k]);
            hi[k] = std::max(hi[k], positions[i + k]);
        }
    module.SetBound(lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]);
    for (int s = 0; s < 8; ++s) module.SetParameter1f(s, slots.one[s]);
    module.SetParameter3f(8, slots.point[0], slots.point[1], slots.point[2]);
    module.Process(positions.data(), static_cast<int32_t>(positions.size()), 0);
    return positions;
}

// The elements of a mesh's array as a plain vector, to compare with expected ones.
template <class Array>
std::vector<typename Array::value_type> Plain(const Array& a) {
    return {a.begin(), a.end()};
}

// Any two arrays of floats (the mesh's own or plain vectors).
template <class Got, class Want>
void ExpectSameBits(const Got& got, const Want& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0)
            << "float " << i << " (vertex " << i / 3 << "): got " << got[i] << ", want " << want[i];
}

// A showcase set that switches every operator on, given both ways: as the tool's
// arguments and as the slot values they stand for.
inline const std::vector<std::string> kShowcaseArgs = {"--set", "s_Effect_Order=Taper-Twist-Bend",
                                                       "--set", "s_Bend_Strength=3.5",
                                                       "--set", "s_Bend_Mode=Stretch",
                                                       "--set", "s_Left_Taper=0.75",
                                                       "--set", "s_Right_Taper=-1.25",
                                                       "--set", "s_Left_Twist=-40",
                                                       "--set", "s_Right_Twist=65",
                                                       "--set", "s_Center_Offset=0.1,0.2,-0.3"};

inline Slots ShowcaseSlots() {
    Slots s;
    float one[8] = {1, 3.5f, 1, 0, 0.75f, -1.25f, -40, 65};
    std::copy(one, one + 8, s.one);
    s.point[0] = 0.1f;
    s.point[1] = 0.2f;
    s.point[2] = -0.3f;
    return s;
}

inline std::vector<std::string> ApplyArgs(const std::string& in, const std::string& out,
                                          const std::vector<std::string>& extra = kShowcaseArgs) {
    std::vector<std::string> args = {"apply", in, "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// A number as the writers of text formats print them: an integer, fixed or %g digits, an
// exponent, a leading '+', a bare fraction or a trailing point.
inline std::string RandomNumberText(std::mt19937& rng) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::uniform_real_distribution<float> u(-4, 4);
    char buf[48];
    switch (pick(0, 6)) {
        case 0:
            return std::to_string(pick(-4, 4));
        case 1:
            std::snprintf(buf, sizeof buf, "%.6f", u(rng));
            break;
        case 2:
            std::snprintf(buf, sizeof buf, "%.9g", u(rng));
            break;
        case 3:
            std::snprintf(buf, sizeof buf, "%.3e", u(rng));
            break;
        case 4:
            std::snprintf(buf, sizeof buf, "+%.2f", std::fabs(u(rng)));
            break;
        case 5:
            return pick(0, 1) ? ".5" : "-7.";
        default:
            std::snprintf(buf, sizeof buf, "%.4f", u(rng));
    }
    return buf;
}

inline void ExpectClose(const std::vector<float>& a, const std::vector<float>& b, float tolerance) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tolerance) << "index " << i;
}

// A grid of n x n vertices in quads: at n = 1000 a 58 MB OBJ, whose reading, drawing and
// writing each last long enough to be caught; with normals, one "vn" a vertex.
inline std::string GridObj(const std::string& path, int n, bool normals = false) {
    std::ofstream out(path, std::ios::binary);
    std::string text;
    char line[96];
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            text.append(line, std::snprintf(line, sizeof line, "v %.6f %.6f %.6f\n", i * 0.001, j * 0.001,
                                            ((i * j) % 7) * 0.01));
            if (text.size() > (1u << 20)) out << text, text.clear();
        }
    for (int v = 0; normals && v < n * n; ++v) {
        text += v % 2 ? "vn 0 0.6 0.8\n" : "vn 0 0 1\n";
        if (text.size() > (1u << 20)) out << text, text.clear();
    }
    for (int i = 0; i + 1 < n; ++i)
        for (int j = 0; j + 1 < n; ++j) {
            const int a = i * n + j + 1;
            text.append(line, normals ? std::snprintf(line, sizeof line, "f %d//%d %d//%d %d//%d %d//%d\n", a,
                                                      a, a + 1, a + 1, a + n + 1, a + n + 1, a + n, a + n)
                                      : std::snprintf(line, sizeof line, "f %d %d %d %d\n", a, a + 1,
                                                      a + n + 1, a + n));
            if (text.size() > (1u << 20)) out << text, text.clear();
        }
    out << text;
    return path;
}

}  // namespace tooltest
