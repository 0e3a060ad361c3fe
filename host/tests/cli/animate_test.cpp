// deformhost animate: every frame against an apply run with that frame's values, worked out
// here from the ends and the easing; the animated glTF read by tinygltf, its base plus
// each frame's target evaluated in float against apply's positions and normals; the
// refusals, which write nothing.
#include <sys/resource.h>
#include <tiny_gltf.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "gltf_kept.h"
#include "gltf_read.h"
#include "tool_test_support.h"

namespace {

using namespace tooltest;
using gltfkept::KeepForValidation;
using gltfread::AccessorFloats;
using gltfread::LoadModel;
using Json = nlohmann::ordered_json;

const std::string kSampleGlb = kFixtures + "/../../samples/bar.glb";

// The value frame k of n takes between from and to: t = k / (n - 1) (0 for one frame),
// eased by 3t^2 - 2t^3 where smooth, mixed as (1 - e) from + e to in double and then
// rounded to the parameter's float.
float FrameValue(double from, double to, std::size_t k, std::size_t n, bool smooth) {
    // The n > 1 test keeps a single frame from dividing 0 by 0 and gives it the from value. Frame
    // 1 of 5 has t = 0.25, which smooth turns into 0.0625 * 2.5 = 0.15625, so a parameter going
    // from 0 to 2.5 takes 0.390625 there.
    double t = n > 1 ? static_cast<double>(k) / static_cast<double>(n - 1) : 0.0;
    if (smooth) t = t * t * (3 - 2 * t);
    // Rounded to float once, at the end. The outputs are compared byte for byte, so mixing in
    // float or in another form could change a last bit and fail the tests. At the last frame t is
    // 1 and the result is the to value itself.
    return static_cast<float>((1 - t) * from + t * to);
}

std::string Text(float v) {
    char s[32];
    // Nine significant digits are enough to read any float back unchanged, so the text on a
    // command line stands for the same value as v.
    std::snprintf(s, sizeof s, "%.9g", static_cast<double>(v));
    return s;
}

// A parameter's two ends, one number or three (a point).
struct Ends {
    // The name is written as the tool takes it. from and to must have the same length:
    // FrameSetting walks from and indexes to with the same c.
    std::string name;
    std::vector<double> from, to;
};

// Ends are rounded to float before printing, so {0.5, 0.2, -0.1} becomes
// "0.5,0.200000003,-0.100000001". An empty s marks the first number, which gets no comma.
std::string EndText(const std::vector<double>& v) {
    std::string s;
    for (double x : v) s += (s.empty() ? "" : ",") + Text(static_cast<float>(x));
    return s;
}

// The --set apply takes for frame k.
std::string FrameSetting(const Ends& e, std::size_t k, std::size_t n, bool smooth) {
    // Each component is eased and rounded alone. Frame 1 of 3 of s_Center_Offset from {0, 0, 0} to
    // {0.5, 0.2, -0.1} gives "s_Center_Offset=0.25,0.100000001,-0.0500000007".
    std::string s;
    for (std::size_t c = 0; c < e.from.size(); ++c)
        s += (c ? "," : "") + Text(FrameValue(e.from[c], e.to[c], k, n, smooth));
    return e.name + "=" + s;
}

std::vector<std::string> AnimateArgs(const std::string& in, const std::string& out, std::size_t frames,
                                     const std::vector<Ends>& ends, bool smooth,
                                     const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"animate"};
    // An empty input is left off the command line, which makes the tool take its built-in sample.
    // ApplyFrame does the same, so both runs start from one mesh.
    if (!in.empty()) args.push_back(in);
    args.insert(args.end(), {"-o", out, "--frames", std::to_string(frames)});
    for (const Ends& e : ends)
        args.insert(args.end(),
                    {"--from", e.name + "=" + EndText(e.from), "--to", e.name + "=" + EndText(e.to)});
    // A linear run passes no --ease at all, so the linear cases also hold the tool to linear as
    // its default.
    if (smooth) args.insert(args.end(), {"--ease", "smooth"});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Where apply writes frame k in dir (as name, where given): its output's path.
std::string ApplyFrame(const TempDir& dir, const std::string& in, const std::string& ext, std::size_t k,
                       std::size_t n, const std::vector<Ends>& ends, bool smooth,
                       const std::vector<std::string>& extra, const std::string& name = "") {
    // The default name carries k, so the files of several frames can share one folder; a caller
    // that compares names or side files gives its own.
    const std::string out = dir / (name.empty() ? "apply_" + std::to_string(k) + ext : name);
    std::vector<std::string> args = {"apply"};
    if (!in.empty()) args.push_back(in);
    args.insert(args.end(), {"-o", out});
    for (const Ends& e : ends) args.insert(args.end(), {"--set", FrameSetting(e, k, n, smooth)});
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = RunTool(args);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failed run
    // the path is still returned, and the caller's own reading or comparison of that file has to
    // cope.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return out;
}

// ---- one file a frame ----

struct NumberedCase {
    // One run of animate to a numbered pattern, and what apply needs to repeat each of its frames.
    // ext decides the output format and may differ from the input's, which makes the run a
    // conversion.
    const char* name;
    std::string input;  // empty: the built-in sample
    const char* ext;
    std::size_t frames;
    std::vector<Ends> ends;
    bool smooth;
    std::vector<std::string> extra;  // options of both runs
};

// GoogleTest finds this overload by the argument's type and prints the case's name in its messages
// instead of the object's raw bytes.
void PrintTo(const NumberedCase& c, std::ostream* os) { *os << c.name; }

class DeformhostAnimateNumbered : public ::testing::TestWithParam<NumberedCase> {};

TEST_P(DeformhostAnimateNumbered, EachFrameIsApplysFileForItsValues) {
    const NumberedCase& c = GetParam();
    TempDir dir, applied;  // apply's files under the same names, from a folder as far from the input
    // Three hashes stand for three digits, which must agree with the %03zu used below to find the
    // files: frame 2 of an .obj run is frame_002.obj.
    const std::string pattern = dir / (std::string("frame_###") + c.ext);
    RunResult r = RunTool(AnimateArgs(c.input, pattern, c.frames, c.ends, c.smooth, c.extra));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (std::size_t k = 0; k < c.frames; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%03zu%s", k, c.ext);
        const std::string frame = Slurp(dir / name);
        // Checked before the comparison, and fatal: if animate and apply both left no file, two
        // empty strings would compare equal.
        ASSERT_FALSE(frame.empty()) << name << " is missing";
        // The two files can only match byte for byte under one name, because a .gltf names its
        // .bin, and that name follows the output's.
        EXPECT_EQ(frame,
                  Slurp(ApplyFrame(applied, c.input, c.ext, k, c.frames, c.ends, c.smooth, c.extra, name)))
            << name << " differs from apply's file for its values";
        // A .gltf's buffer beside it, named after it.
        const std::string bin =
            std::string(name).replace(std::strlen(name) - std::strlen(c.ext), std::string::npos, ".bin");
        // For formats without a side file both reads are empty and equal. The next check then
        // settles which formats may have one, so a missing .bin of a .gltf or a stray one beside
        // an .obj still fails.
        EXPECT_EQ(Slurp(dir / bin), Slurp(applied / bin)) << bin;
        EXPECT_EQ(Slurp(dir / bin).empty(), std::string(c.ext) != ".gltf") << bin << ": only a .gltf has one";
    }
    char past[32];
    std::snprintf(past, sizeof past, "frame_%03zu%s", c.frames, c.ext);
    // Numbers start at 0, so the number c.frames is the first that must not exist: a run of 4
    // frames ends at frame_003.
    EXPECT_TRUE(Slurp(dir / past).empty()) << "a frame past the last";
}

// The cases vary format, conversion, easing, a three-number parameter, two parameters at once and
// options passed to both runs. The five smooth frames of the .ply case include t = 0.25, where the
// eased 0.15625 is clearly apart from linear. The single-frame case must give s_Left_Twist = -30,
// its from value, and ignore 60.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeformhostAnimateNumbered,
    ::testing::Values(
        NumberedCase{
            "SampleTwistRecentred", "", ".obj", 4, {{"s_Left_Twist", {0}, {90}}}, false, {"--recenter"}},
        NumberedCase{"PlyBendSmoothBesideASetting",
                     kFixtures + "/small_binary.ply",
                     ".ply",
                     5,
                     {{"s_Bend_Strength", {0}, {2.5}}},
                     true,
                     {"--set", "s_Right_Twist=30"}},
        NumberedCase{"StlPointAndTaperTogether",
                     kFixtures + "/small_ascii.stl",
                     ".stl",
                     3,
                     {{"s_Center_Offset", {0, 0, 0}, {0.5, 0.2, -0.1}}, {"s_Right_Taper", {-0.5}, {1.25}}},
                     false,
                     {"--axis", "y"}},
        NumberedCase{"GlbTaperDown", kSampleGlb, ".glb", 3, {{"s_Right_Taper", {1}, {-0.7}}}, true, {}},
        NumberedCase{"GlbAsGltfWithItsBuffer",
                     kSampleGlb,
                     ".gltf",
                     2,
                     {{"s_Left_Twist", {0}, {50}}},
                     false,
                     {"--recenter"}},
        NumberedCase{"SampleConvertedToGlb", "", ".glb", 3, {{"s_Bend_Strength", {0}, {1.5}}}, false, {}},
        NumberedCase{"ObjOneFrameIsTheFromValues",
                     kFixtures + "/small.obj",
                     ".obj",
                     1,
                     {{"s_Left_Twist", {-30}, {60}}},
                     false,
                     {"--recenter", "--normals", "recompute"}}),
    [](const ::testing::TestParamInfo<NumberedCase>& info) { return info.param.name; });

// Frames are committed together, not held open together: far more frames than the
// process may open files still come out, each apply's.
TEST(DeformhostAnimateNumbered, ManyMoreFramesThanOpenFilesAllowed) {
    TempDir dir;
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit few = was;
    // Only the soft limit is lowered. A process may raise that again up to its hard limit without
    // privileges, so the old value can be put back below.
    few.rlim_cur = 48;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);  // the tool inherits it
    const std::size_t n = 300;
    const std::vector<Ends> twist = {{"s_Left_Twist", {0}, {90}}};
    RunResult r =
        RunTool(AnimateArgs(kFixtures + "/small.obj", dir / "f_###.obj", n, twist, false, {"--recenter"}));
    // Put back before the first check that can leave the test, or a failed run would leave the
    // later tests in this process with 48 open files.
    setrlimit(RLIMIT_NOFILE, &was);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Counted before the loop, because ApplyFrame writes its apply_K.obj files into the same
    // folder.
    EXPECT_EQ(dir.Entries().size(), n);
    // The first, middle and last frames: 0, 150 and 299. Each one checked costs another run of the
    // tool.
    for (std::size_t k : {std::size_t{0}, n / 2, n - 1}) {
        char name[16];
        std::snprintf(name, sizeof name, "f_%03zu.obj", k);
        EXPECT_EQ(Slurp(dir / name), Slurp(ApplyFrame(dir, kFixtures + "/small.obj", ".obj", k, n, twist,
                                                      false, {"--recenter"})))
            << name;
    }
}

// ---- an animated glTF ----

// How base + target, evaluated in float, stands to apply's value: exact, or within one unit
// in the last place of the larger of the base and apply's value.
struct Closeness {
    // Counts over all values added so far. Each call to Add raises exactly one of the three.
    std::size_t exact = 0, withinUlp = 0, further = 0;
    void Add(float base, float target, float want) {
        const float got = base + target;
        // Compares bits, not values, so -0 against 0 is not exact; their difference is 0, which
        // puts them in withinUlp.
        if (std::memcmp(&got, &want, 4) == 0) return void(++exact);
        // The step is taken at the larger magnitude because a sum with a big base cannot hold
        // finer bits than the base has. With base 1 and a wanted 0.25 the allowance is about
        // 1.2e-7, the step above 1, not the smaller step above 0.25. A NaN that does not match bit
        // for bit fails the comparison and counts as further.
        const float big = std::max(std::fabs(base), std::fabs(want));
        if (std::fabs(got - want) <= std::nextafter(big, INFINITY) - big) return void(++withinUlp);
        ++further;
    }
};

// The weights channel of the frames' animation: times k / fps, one-hot values after the
// weights the mesh rests at.
void ExpectOneHotAnimation(const tinygltf::Model& m, std::size_t frames, double fps,
                           const std::vector<float>& rest) {
    ASSERT_FALSE(m.animations.empty());
    // The frames' animation is expected last, after any the input already had. A failed ASSERT in
    // here returns from this function only; the calling test goes on.
    const tinygltf::Animation& a = m.animations.back();
    ASSERT_FALSE(a.channels.empty());
    // Every channel must drive weights and is held to the same times and values, so a file with
    // several animated nodes shows frame k on all of them at once.
    for (const tinygltf::AnimationChannel& ch : a.channels) {
        EXPECT_EQ(ch.target_path, "weights");
        const tinygltf::AnimationSampler& s = a.samplers.at(static_cast<std::size_t>(ch.sampler));
        EXPECT_EQ(s.interpolation, "LINEAR");
        const std::vector<float> times = AccessorFloats(m, s.input), weights = AccessorFloats(m, s.output);
        ASSERT_EQ(times.size(), frames);
        // A key holds one weight for each target of the mesh, its own first and then one per
        // frame. With rest {0.5} and 4 frames a row is 5 wide, there are 20 weights in all, and
        // frame 2's row is 0.5, 0, 0, 1, 0.
        const std::size_t width = rest.size() + frames;
        ASSERT_EQ(weights.size(), frames * width);
        for (std::size_t k = 0; k < frames; ++k) {
            // Divided in double and then rounded, so the times do not gather error from frame to
            // frame: at 12.5 frames a second, frame 3 is at 0.24.
            EXPECT_EQ(times[k], static_cast<float>(static_cast<double>(k) / fps)) << "frame " << k;
            for (std::size_t j = 0; j < width; ++j)
                EXPECT_EQ(weights[k * width + j], j < rest.size()        ? rest[j]
                                                  : j - rest.size() == k ? 1.0f
                                                                         : 0.0f)
                    << "frame " << k << ", weight " << j;
        }
    }
}

struct GltfCase {
    const char* name;
    // A function, because the folder that some inputs are written into exists only once the test
    // runs.
    std::function<std::string(const TempDir&)> input;  // writes the input, returns its path ("": the sample)
    const char* ext;                                   // the output's
    std::size_t frames;
    std::vector<Ends> ends;
    bool smooth;
    std::vector<std::string> extra;
    // Its length is also the number of targets the input has before the frames' own, so it fixes
    // where those start.
    std::vector<float> rest;  // the weights of the mesh's own targets
};

// A bar along x of rings of four corners (outward normals), with one morph target that
// swells it, resting at weight 0.5, and an animation of that weight from 0 to 1; its
// buffer embedded or beside it.
std::string MorphedBar(const TempDir& dir, bool embedded, const std::function<void(Json&)>& edit = nullptr) {
    std::vector<float> p, n, d;
    std::vector<uint16_t> tri;
    const int rings = 6;
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (int r = 0; r < rings; ++r)
        for (const auto& c : corners) {
            // The six rings stand at x = -1, -0.6, -0.2, 0.2, 0.6 and 1, and each is a square
            // reaching 0.3 from the axis in y and z.
            p.insert(p.end(), {-1.0f + 2.0f * static_cast<float>(r) / (rings - 1), 0.3f * c[0], 0.3f * c[1]});
            // Normals point out along the diagonal at each corner; 0.70710677 is one over the
            // square root of 2, which makes them unit length.
            n.insert(n.end(), {0, c[0] * 0.70710677f, c[1] * 0.70710677f});
            // Offsets from the base, as glTF morph targets are: at weight 1 the half width grows
            // from 0.3 to 0.35, and at the resting 0.5 to 0.325.
            d.insert(d.end(), {0, 0.05f * c[0], 0.05f * c[1]});
        }
    for (int r = 0; r + 1 < rings; ++r)
        for (int k = 0; k < 4; ++k) {
            // a is corner k of ring r and c the next corner round it, with % 4 closing the ring.
            // For r = 0 and k = 3 that is a = 3 and c = 0, giving the triangles 3, 7, 4 and 3, 4,
            // 0. Five gaps of four sides make 40 triangles; the two ends stay open.
            auto a = static_cast<uint16_t>(4 * r + k), c = static_cast<uint16_t>(4 * r + (k + 1) % 4);
            tri.insert(tri.end(), {a, static_cast<uint16_t>(a + 4), static_cast<uint16_t>(c + 4), a,
                                   static_cast<uint16_t>(c + 4), c});
        }
    const std::vector<float> times = {0, 1}, weights = {0, 1};
    std::string bin;
    Json views = Json::array();
    // Appends one block to the buffer and returns the index of its view. The offset has to be read
    // before the append. The padding afterwards starts each block on a multiple of 4, as float
    // data needs, and is not part of byteLength.
    auto add = [&](const void* data, std::size_t size) {
        views.push_back({{"buffer", 0}, {"byteOffset", bin.size()}, {"byteLength", size}});
        bin.append(static_cast<const char*>(data), size);
        while (bin.size() % 4) bin += '\0';
        return views.size() - 1;
    };
    // The least or greatest value of each component, stepping through v by n, the number of
    // components (here it hides the normals' n). v must hold at least one whole element, since its
    // first one is the starting value.
    auto bounds = [](const std::vector<float>& v, int n, bool hi) {
        Json out = Json::array();
        for (int c = 0; c < n; ++c) {
            float x = v[static_cast<std::size_t>(c)];
            for (std::size_t i = static_cast<std::size_t>(c); i < v.size(); i += static_cast<std::size_t>(n))
                x = hi ? std::max(x, v[i]) : std::min(x, v[i]);
            out.push_back(x);
        }
        return out;
    };
    Json accessors = Json::array();
    auto vec3 = [&](const std::vector<float>& v, bool withBounds) {
        Json a = {{"bufferView", add(v.data(), 4 * v.size())},
                  {"componentType", 5126},
                  {"count", v.size() / 3},
                  {"type", "VEC3"}};
        // glTF requires min and max on POSITION accessors, a morph target's included, but not on
        // normals.
        if (withBounds) a["min"] = bounds(v, 3, false), a["max"] = bounds(v, 3, true);
        accessors.push_back(a);
        return accessors.size() - 1;
    };
    // Accessors are numbered in the order they are added: positions 0, normals 1, swell 2, and
    // then indices 3, times 4 and weights 5. The document below relies on this through indices + 1
    // and indices + 2, and a refusal test expects the number 5 in its message.
    const std::size_t pos = vec3(p, true), nor = vec3(n, false), swell = vec3(d, true);
    accessors.push_back({{"bufferView", add(tri.data(), 2 * tri.size())},
                         {"componentType", 5123},
                         {"count", tri.size()},
                         {"type", "SCALAR"}});
    const std::size_t indices = accessors.size() - 1;
    // The times of an animation must carry min and max, so this accessor has them and the weights'
    // accessor does not.
    accessors.push_back({{"bufferView", add(times.data(), 8)},
                         {"componentType", 5126},
                         {"count", 2},
                         {"type", "SCALAR"},
                         {"min", {0}},
                         {"max", {1}}});
    accessors.push_back(
        {{"bufferView", add(weights.data(), 8)}, {"componentType", 5126}, {"count", 2}, {"type", "SCALAR"}});
    // In these braces the JSON library makes an object of a list whose items are all pairs
    // starting with a string, and an array of anything else. Hence the extra braces around a lone
    // object that must be an array's one item, as with the node or the mesh.
    Json doc = {
        {"asset", {{"version", "2.0"}}},
        {"scene", 0},
        {"scenes", {{{"nodes", {0}}}}},
        {"nodes", {{{"mesh", 0}, {"name", "bar"}}}},
        {"meshes",
         {{{"primitives",
            {{{"attributes", {{"POSITION", pos}, {"NORMAL", nor}}},
              {"indices", indices},
              {"targets", {{{"POSITION", swell}}}}}}},
           {"weights", {0.5}}}}},
        {"animations",
         {{{"channels", {{{"sampler", 0}, {"target", {{"node", 0}, {"path", "weights"}}}}}},
           {"samplers", {{{"input", indices + 1}, {"output", indices + 2}, {"interpolation", "LINEAR"}}}}}}},
        {"accessors", accessors},
        {"bufferViews", views},
        {"buffers", {{{"byteLength", bin.size()}}}}};
    // Embedded, the .gltf needs no other file. Otherwise the uri is a bare name, so bar.bin has to
    // lie in the same folder as bar.gltf.
    if (embedded)
        doc["buffers"][0]["uri"] = "data:application/octet-stream;base64," + Base64(bin);
    else
        doc["buffers"][0]["uri"] = "bar.bin", std::ofstream(dir / "bar.bin", std::ios::binary) << bin;
    // The edit sees the finished document just before it is written, so a test can break one thing
    // in an otherwise whole file.
    if (edit) edit(doc);
    const std::string path = dir / "bar.gltf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a tool run reads it.
    std::ofstream(path, std::ios::binary) << doc.dump(2);
    return path;
}

void PrintTo(const GltfCase& c, std::ostream* os) { *os << c.name; }

class DeformhostAnimateGltf : public ::testing::TestWithParam<GltfCase> {};

TEST_P(DeformhostAnimateGltf, BasePlusEachFramesTargetIsApplysMeshAndTheAnimationShowsThemInTurn) {
    const GltfCase& c = GetParam();
    TempDir dir;
    const std::string in = c.input(dir), ext = c.ext;
    const std::string out = dir / ("animated" + ext);
    // Must be the number given as text to --fps below; the expected key times are worked out from
    // it.
    const double fps = 12.5;
    std::vector<std::string> extra = c.extra;
    extra.insert(extra.end(), {"--fps", "12.5"});
    RunResult r = RunTool(AnimateArgs(in, out, c.frames, c.ends, c.smooth, extra));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The base: the input as apply writes it with nothing deformed, a conversion or the
    // input's bytes; the output may have no validator issue it does not have.
    const std::string still = dir / ("still" + ext);
    std::vector<std::string> identity = {"apply"};
    if (!in.empty()) identity.push_back(in);
    identity.insert(identity.end(), {"-o", still});
    ASSERT_EQ(RunTool(identity).exitCode, 0);
    KeepForValidation(still, out);
    // The base is read from apply's undeformed output and not from the input itself, which may be
    // an .obj or the built-in sample and so nothing a glTF loader can open.
    const tinygltf::Model m = LoadModel(out), input = LoadModel(still);
    // Fatal, because the loops below use one mesh index for both models.
    ASSERT_EQ(m.meshes.size(), input.meshes.size());
    const std::size_t had = c.rest.size();
    for (const tinygltf::Mesh& mesh : m.meshes) {
        // One weight for each target: with rest {0.5} and 4 frames, 0.5, 0, 0, 0, 0. A viewer that
        // plays no animation then shows the undeformed mesh as it was.
        std::vector<double> weights(had + c.frames, 0.0);
        std::copy(c.rest.begin(), c.rest.end(), weights.begin());
        EXPECT_EQ(mesh.weights, weights) << "the mesh rests at its own weights, the frames' at 0";
        // Fatal, because targets[had + k] is read further down without another check.
        for (const tinygltf::Primitive& p : mesh.primitives) ASSERT_EQ(p.targets.size(), had + c.frames);
    }
    ExpectOneHotAnimation(m, c.frames, fps, c.rest);
    EXPECT_EQ(m.animations.size(), input.animations.size() + 1);
    Closeness positions, normals;
    for (std::size_t k = 0; k < c.frames; ++k) {
        // Deforms the original input afresh for each frame, so an error in one frame's target
        // cannot be carried into the next.
        const tinygltf::Model applied =
            LoadModel(ApplyFrame(dir, in, ext, k, c.frames, c.ends, c.smooth, c.extra));
        for (std::size_t i = 0; i < m.meshes.size(); ++i)
            for (std::size_t j = 0; j < m.meshes[i].primitives.size(); ++j) {
                const tinygltf::Primitive& p = m.meshes[i].primitives[j];
                for (const char* semantic : {"POSITION", "NORMAL"}) {
                    // A primitive may come without normals; then there is nothing of that kind to
                    // compare.
                    if (!p.attributes.count(semantic)) continue;
                    // had + k steps over the mesh's own targets to frame k's. Meshes and
                    // primitives are matched to apply's by index, so both outputs must keep them
                    // in the same order.
                    const std::vector<float> base = AccessorFloats(m, p.attributes.at(semantic)),
                                             target = AccessorFloats(m, p.targets[had + k].at(semantic)),
                                             want = AccessorFloats(
                                                 applied,
                                                 applied.meshes[i].primitives[j].attributes.at(semantic));
                    ASSERT_EQ(base.size(), target.size());
                    ASSERT_EQ(base.size(), want.size());
                    // Keeps the base itself fixed: base and target could otherwise both be off and
                    // still add up to apply's value.
                    EXPECT_EQ(base,
                              AccessorFloats(input, input.meshes[i].primitives[j].attributes.at(semantic)))
                        << "the base is the input's";
                    Closeness& tally = std::string(semantic) == "POSITION" ? positions : normals;
                    for (std::size_t e = 0; e < base.size(); ++e) tally.Add(base[e], target[e], want[e]);
                }
            }
    }
    EXPECT_EQ(positions.further + normals.further, 0u) << "values further than one ulp from apply's";
    // With nothing compared the check above would pass on two zeros; this one demands that some
    // positions were compared and came out bit for bit.
    EXPECT_GT(positions.exact, 0u);
    std::printf("positions: %zu exact, %zu within one ulp; normals: %zu exact, %zu within one ulp\n",
                positions.exact, positions.withinUlp, normals.exact, normals.withinUlp);
}

// The two cases built by MorphedBar rest at {0.5f}, the weight written into its mesh, and the
// others have no targets of their own. Between them the outputs are .glb and .gltf, from glTF
// inputs with an embedded or a separate buffer, from an .obj and from the built-in sample.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeformhostAnimateGltf,
    ::testing::Values(GltfCase{"SampleGlbTwisted",
                               [](const TempDir&) { return kSampleGlb; },
                               ".glb",
                               6,
                               {{"s_Left_Twist", {0}, {120}}, {"s_Right_Twist", {0}, {-75}}},
                               false,
                               {"--recenter"},
                               {}},
                      GltfCase{"EmbeddedWithItsOwnTargetAndAnimation",
                               [](const TempDir& d) { return MorphedBar(d, true); },
                               ".gltf",
                               4,
                               {{"s_Bend_Strength", {0}, {3}}},
                               true,
                               {"--set", "s_Bend_Mode=Curve"},
                               {0.5f}},
                      GltfCase{"ExternalTapered",
                               [](const TempDir& d) { return MorphedBar(d, false); },
                               ".gltf",
                               3,
                               {{"s_Right_Taper", {0}, {1.5}}, {"s_Center_Offset", {0, 0, 0}, {0.25, 0, 0}}},
                               false,
                               {"--axis", "x"},
                               {0.5f}},
                      GltfCase{"SampleObjAsGlb",
                               [](const TempDir&) { return std::string(); },
                               ".glb",
                               5,
                               {{"s_Left_Twist", {0}, {90}}},
                               false,
                               {"--recenter"},
                               {}},
                      GltfCase{"ObjWithNormalsAsGltf",
                               [](const TempDir&) { return kFixtures + "/small.obj"; },
                               ".gltf",
                               3,
                               {{"s_Bend_Strength", {0}, {2}}, {"s_Right_Twist", {10}, {-40}}},
                               true,
                               {"--recenter", "--set", "s_Bend_Mode=Curve"},
                               {}}),
    [](const ::testing::TestParamInfo<GltfCase>& info) { return info.param.name; });

TEST(DeformhostAnimateGltf, OwnAnimationsAreWidenedAndKeepTheirWeights) {
    TempDir dir;
    const std::string in = MorphedBar(dir, false), out = dir / "animated.gltf";
    RunResult r = RunTool(AnimateArgs(in, out, 3, {{"s_Left_Twist", {0}, {45}}}, false, {"--recenter"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const tinygltf::Model m = LoadModel(out);
    // The input's own animation stays at index 0 and the frames' is added after it.
    ASSERT_EQ(m.animations.size(), 2u);
    const tinygltf::AnimationSampler& own = m.animations[0].samplers.at(0);
    // A weights output must hold one value per target for every key. Three added frames take the
    // mesh from 1 target to 4, so the two keys 0 and 1 become two rows of four; left at two
    // values, the old animation would no longer fit its mesh.
    EXPECT_EQ(AccessorFloats(m, own.output), (std::vector<float>{0, 0, 0, 0, 1, 0, 0, 0}))
        << "each key's weight of the swell, then zeros for the frames";
    EXPECT_EQ(AccessorFloats(m, own.input), (std::vector<float>{0, 1}));
    // The frames' bytes beside the output, under its name; the input's buffer copied as apply does.
    EXPECT_FALSE(Slurp(dir / "animated_frames.bin").empty());
    EXPECT_EQ(Slurp(dir / "animated.bin"), Slurp(dir / "bar.bin"));
}

// ---- refusals ----

struct BadCase {
    const char* name;
    // Called with the test's folder, because the paths are known only then; some cases also write
    // their input there.
    std::function<std::vector<std::string>(const TempDir&)> args;  // after "animate"
    // The exit code is 1 in the three cases refused over the input file (it would be overwritten,
    // no node shows its mesh, its weights cannot be widened) and 2 in the others.
    int exitCode;
    // Only a part of the error text, looked for anywhere in it.
    std::string message;
};

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// A valid pair of ends, added to most cases so that the one bad thing in each is the only reason
// to refuse. Cases about the ends themselves leave it out or add to it.
const std::vector<std::string> kTwist = {"--from", "s_Left_Twist=0", "--to", "s_Left_Twist=90"};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class DeformhostAnimateRefused : public ::testing::TestWithParam<BadCase> {};

TEST_P(DeformhostAnimateRefused, WithTheReasonAndNothingWritten) {
    const BadCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> args = {"animate"};
    // Must run before the folder is listed: it may write the input, which would otherwise count as
    // a file the refused run left behind.
    const std::vector<std::string> given = c.args(dir);
    args.insert(args.end(), given.begin(), given.end());
    const std::vector<std::string> before = dir.Entries();
    RunResult r = RunTool(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(dir.Entries().size(), before.size()) << "a refused run left a file";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeformhostAnimateRefused,
    ::testing::Values(
        BadCase{"NoFrames",
                [](const TempDir& d) {
                    return With({"-o", d / "f_#.obj", "--frames", "0"}, kTwist);
                },
                2, "bad --frames '0'; accepted: a whole number from 1"},
        BadCase{"FramesNotANumber",
                [](const TempDir& d) {
                    return With({"-o", d / "f_#.obj", "--frames", "3x"}, kTwist);
                },
                2, "bad --frames '3x'"},
        BadCase{"FpsZero",
                [](const TempDir& d) {
                    return With({"-o", d / "f_#.obj", "--frames", "3", "--fps", "0"}, kTwist);
                },
                2, "bad --fps '0'"},
        BadCase{"AnimatedGltfInSceneSpace",
                [](const TempDir& d) {
                    return With({"-o", d / "a.glb", "--frames", "3", "--space", "scene"}, kTwist);
                },
                2,
                "an animated glTF's frames are each mesh's own, in its own space; --space scene goes with a "
                "numbered pattern"},
        BadCase{"UnknownEase",
                [](const TempDir& d) {
                    return With({"-o", d / "f_#.obj", "--frames", "3", "--ease", "cubic"}, kTwist);
                },
                2, "bad --ease 'cubic'; accepted: linear, smooth"},
        BadCase{"NothingToAnimate",
                [](const TempDir& d) {
                    return std::vector<std::string>{"-o", d / "f_#.obj", "--frames", "3"};
                },
                2, "nothing to animate"},
        BadCase{"FromWithoutTo",
                [](const TempDir& d) {
                    // The twist from kTwist has both ends, so the only parameter lacking one is
                    // s_Right_Twist.
                    return With({"-o", d / "f_#.obj", "--frames", "3", "--from", "s_Right_Twist=5"}, kTwist);
                },
                2, "--from s_Right_Twist has no --to; give both ends"},
        BadCase{"ToWithoutFrom",
                [](const TempDir& d) {
                    // Given in lower case and reported as s_Right_Twist: names are matched without
                    // regard to case, and the message uses the tool's own spelling.
                    return With({"-o", d / "f_#.obj", "--frames", "3", "--to", "s_right_twist=5"}, kTwist);
                },
                2, "--to s_Right_Twist has no --from"},
        BadCase{"SetAndFromNameOne",
                [](const TempDir& d) {
                    // A clash has to be found across spellings too. The message quotes the setting
                    // as it was typed and then the parameter's proper name.
                    return With({"-o", d / "f_#.obj", "--frames", "3", "--set", "s_LEFT_Twist=10"}, kTwist);
                },
                2, "--set s_LEFT_Twist=10 and --from/--to name s_Left_Twist; give it one way"},
        BadCase{"UnknownName",
                [](const TempDir& d) {
                    return std::vector<std::string>{"-o",     d / "f_#.obj",   "--frames", "3",
                                                    "--from", "s_Left_Twst=0", "--to",     "s_Left_Twst=9"};
                },
                2, "--from: unknown parameter 's_Left_Twst'; accepted: s_Effect_Order"},
        BadCase{"BadValue",
                [](const TempDir& d) {
                    // The from value is a good number, so the message has to blame --to.
                    return std::vector<std::string>{"-o",   d / "f_#.obj",      "--frames",
                                                    "3",    "--from",           "s_Left_Twist=0",
                                                    "--to", "s_Left_Twist=lots"};
                },
                2, "--to: bad number 'lots' for s_Left_Twist"},
        BadCase{"IntegerKind",
                [](const TempDir& d) {
                    return std::vector<std::string>{"-o",   d / "f_#.obj",      "--frames",
                                                    "3",    "--from",           "s_Bend_Mode=Stretch",
                                                    "--to", "s_Bend_Mode=Curve"};
                },
                2, "s_Bend_Mode takes labels, which have no values between them; give it with --set"},
        BadCase{"OutputNeitherPatternNorGltf",
                [](const TempDir& d) {
                    return With({"-o", d / "f.obj", "--frames", "3"}, kTwist);
                },
                2, "animate writes a numbered pattern"},
        BadCase{"TwoRunsOfHashes",
                [](const TempDir& d) {
                    return With({"-o", d / "f_##_##.obj", "--frames", "3"}, kTwist);
                },
                2, "has two runs of '#'"},
        BadCase{"TooFewHashes",
                [](const TempDir& d) {
                    // Eleven frames are numbered 0 to 10, so the last needs two digits and one
                    // hash is too few.
                    return With({"-o", d / "f_#.obj", "--frames", "11"}, kTwist);
                },
                2, "has 1 '#' for 11 frames, whose last number has 2 digits"},
        BadCase{"PatternOfAnotherFormat",
                [](const TempDir& d) {
                    // The message names f_0.ply, the first frame's file, so the format is judged
                    // on a name made from the pattern.
                    return With({kFixtures + "/small.obj", "-o", d / "f_#.ply", "--frames", "2"}, kTwist);
                },
                2, "f_0.ply': a .obj input is written as .obj, or converted to .gltf or .glb"},
        BadCase{"GlbFromGltf",
                [](const TempDir& d) {
                    return With({MorphedBar(d, true), "-o", d / "f.glb", "--frames", "2"}, kTwist);
                },
                2, "must end in .gltf, the input's format"},
        BadCase{"PatternOverTheInput",
                [](const TempDir& d) {
                    // Three frames write f_0, f_1 and f_2, and the second is the input. The copy
                    // is made here, before the folder is listed, so it does not count as left by
                    // the run.
                    std::filesystem::copy_file(kFixtures + "/small.obj", d / "f_1.obj");
                    return With({d / "f_1.obj", "-o", d / "f_#.obj", "--frames", "3"}, kTwist);
                },
                1, "would overwrite the input"},
        BadCase{"NoNodeShowsTheMesh",
                [](const TempDir& d) {
                    const std::string in = MorphedBar(d, true, [](Json& doc) {
                        // The weights animation goes too, since it targets the node that is about
                        // to lose its mesh. What remains is a file with a mesh that no node uses.
                        doc.erase("animations");
                        doc["nodes"][0].erase("mesh");
                    });
                    return With({in, "-o", d / "f.gltf", "--frames", "2"}, kTwist);
                },
                1, "no node shows a deformed mesh"},
        BadCase{
            "WeightsOfIntegersCannotBeWidened",
            [](const TempDir& d) {
                const std::string in = MorphedBar(d, true, [](Json& doc) {
                    // Follows the animation's sampler to its output accessor, number 5, the one
                    // the message names. Retyping it as normalized integers keeps the document
                    // readable but leaves weights that the added columns of floats cannot join.
                    Json& out =
                        doc["accessors"][doc["animations"][0]["samplers"][0]["output"].get<std::size_t>()];
                    out["componentType"] = 5121;
                    out["normalized"] = true;
                });
                return With({in, "-o", d / "f.gltf", "--frames", "2"}, kTwist);
            },
            1, "animation 0 sampler 0: its weights (accessor 5) are not plain floats"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return info.param.name; });

}  // namespace
