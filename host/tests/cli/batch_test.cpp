// deformhost apply over many files: --out-dir, --suffix, --recursive, --fail-fast; what
// each output holds, what a failed file leaves, the summary, the refusals before reading,
// and the threads a run keeps to.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "thread_peak.h"
#include "tool_test_support.h"

namespace {

using namespace tooltest;
namespace fs = std::filesystem;

// Shared by the batch runs and the one-file runs they are compared with. The comparisons are byte
// for byte, so both sides must append the same list. The JSON text in the settings-file test
// spells the same two values and must change with it.
const std::vector<std::string> kSettings = {"--set", "s_Left_Twist=90", "--set", "s_Bend_Strength=30"};

// The folders are made first because an ofstream does not create them. Binary mode keeps the bytes
// as given, and the unnamed stream is closed at the end of its statement, so the file is complete
// on disk when this returns.
void Put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Every file below root, as paths relative to it, sorted.
std::vector<std::string> FilesBelow(const fs::path& root) {
    std::vector<std::string> files;
    // A missing root gives an empty list, where the directory iterator would throw. A missing
    // folder and an empty one therefore look alike to the callers, and a test that must tell them
    // apart asks fs::exists itself.
    if (!fs::exists(root)) return files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files.push_back(e.path().lexically_relative(root).generic_string());
    // Directory iteration has no set order, so without the sort the comparisons with literal lists
    // would pass or fail by chance. The literals must be written in the same order, by bytes:
    // "sub/deep/d_bent.bin" comes before "sub/deep/d_bent.gltf".
    std::sort(files.begin(), files.end());
    return files;
}

// A glTF triangle whose buffer is a file beside it.
void TriangleGltf(const fs::path& gltf, const std::string& bin) {
    // Three vertices of three 4-byte floats make 36 bytes, the number that both byteLength fields
    // below repeat.
    std::string data(36, '\0');
    // The accessor's min [-1,0,0] and max [1,1,0.5] are the box of these three points, so a change
    // to a coordinate needs the same change there.
    const float xyz[9] = {-1, 0, 0, 1, 0, 0, 0, 1, 0.5f};
    std::memcpy(&data[0], xyz, sizeof xyz);
    Put(gltf.parent_path() / bin, data);
    Put(gltf,
        R"({"asset":{"version":"2.0"},"buffers":[{"uri":")" + bin +
            R"(","byteLength":36}],"bufferViews":[{"buffer":0,"byteLength":36}],)"
            R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3",)"
            R"("min":[-1,0,0],"max":[1,1,0.5]}],"meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}]})");
}

// A tree of every format, a broken file, a file that is no mesh, a hidden folder and a
// folder holding only the broken file.
fs::path MixedTree(const TempDir& dir) {
    const fs::path in = fs::path(dir.path()) / "in";
    // copy_file makes no folders, so these must exist before the copies. Put and TriangleGltf make
    // the folders they need themselves.
    fs::create_directories(in / "sub" / "deep");
    fs::copy_file(kFixtures + "/small.obj", in / "a.obj");
    fs::copy_file(kFixtures + "/small_binary.ply", in / "sub" / "b.ply");
    fs::copy_file(kFixtures + "/small_ascii.stl", in / "sub" / "c.stl");
    TriangleGltf(in / "sub" / "deep" / "d.gltf", "d.bin");
    // A vertex with two coordinates instead of three: the reader accepts the file's name but fails
    // on its first line. As the folder holds nothing else, no output ever belongs in its
    // counterpart.
    Put(in / "only_broken" / "broken.obj", "v 1 2\n");
    Put(in / "notes.txt", "not a mesh\n");
    // The comma expression makes the hidden folder while the destination argument is being worked
    // out, so it is there before copy_file runs.
    fs::copy_file(kFixtures + "/small.obj", (fs::create_directories(in / ".cache"), in / ".cache" / "e.obj"));
    return in;
}

// One bad file does not stop the others: four outputs are written and yet the run exits with 1.
// The tree holds eight files while the summary's numbers add up to six, as the glTF's buffer and
// the file in the hidden folder are no meshes of their own to the run.
TEST(DeformhostBatch, ATreeOfMixedFilesEachAsAOneFileRunWouldWriteIt) {
    TempDir dir;
    const fs::path in = MixedTree(dir), out = fs::path(dir.path()) / "out";
    std::vector<std::string> args = {"apply",      in.string(), "--recursive", "--out-dir",
                                     out.string(), "--suffix",  "_bent"};
    args.insert(args.end(), kSettings.begin(), kSettings.end());
    const RunResult r = RunTool(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.out.find("deformed 4 files, 1 failed, 1 skipped\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("deformhost: error: '" + (in / "only_broken" / "broken.obj").string() + "'"),
              std::string::npos)
        << r.err;
    // The buffer is written beside its glTF, named after it; the failed file leaves not even
    // its folder.
    EXPECT_EQ(FilesBelow(out), (std::vector<std::string>{"a_bent.obj", "sub/b_bent.ply", "sub/c_bent.stl",
                                                         "sub/deep/d_bent.bin", "sub/deep/d_bent.gltf"}));
    EXPECT_FALSE(fs::exists(out / "only_broken"));
    // Each output is what one apply of its input writes to the same place.
    const fs::path one = fs::path(dir.path()) / "one";
    // The single runs use the same relative names below another folder. The names have to agree,
    // because a glTF output contains the name of its buffer, d_bent.bin, which is derived from the
    // output's own name; with other names the bytes would differ.
    for (const auto& [input, output] :
         std::vector<std::pair<std::string, std::string>>{{"a.obj", "a_bent.obj"},
                                                          {"sub/b.ply", "sub/b_bent.ply"},
                                                          {"sub/c.stl", "sub/c_bent.stl"},
                                                          {"sub/deep/d.gltf", "sub/deep/d_bent.gltf"}}) {
        SCOPED_TRACE(input);
        // A run with -o does not make the folder of its output but fails when it is missing,
        // unlike --out-dir, so it is made here.
        fs::create_directories((one / output).parent_path());
        std::vector<std::string> single = {"apply", (in / input).string(), "-o", (one / output).string()};
        single.insert(single.end(), kSettings.begin(), kSettings.end());
        ASSERT_EQ(RunTool(single).exitCode, 0);
        // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary files; the
        // trace above names the input instead.
        EXPECT_TRUE(Slurp((out / output).string()) == Slurp((one / output).string()));
    }
    EXPECT_TRUE(Slurp((out / "sub/deep/d_bent.bin").string()) ==
                Slurp((one / "sub/deep/d_bent.bin").string()));
    // Without this, a run that merely copied its inputs would pass, since the batch and the single
    // runs would still agree.
    EXPECT_FALSE(Slurp((out / "a_bent.obj").string()) == Slurp(kFixtures + "/small.obj")) << "nothing moved";
}

// A suffix that ends in .glb or .gltf names the outputs' format in place of the inputs'
// extensions: every mesh becomes what a one-file apply to that name writes.
TEST(DeformhostBatch, ASuffixEndingInAGltfExtensionConvertsEachFileAsAOneFileRunWould) {
    TempDir dir;
    const fs::path in = MixedTree(dir), out = fs::path(dir.path()) / "out";
    // With the broken file gone nothing fails, so this run must exit with 0.
    fs::remove_all(in / "only_broken");
    std::vector<std::string> args = {"apply",      in.string(), "--recursive", "--out-dir",
                                     out.string(), "--suffix",  "_web.GLB"};
    args.insert(args.end(), kSettings.begin(), kSettings.end());
    const RunResult r = RunTool(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The extension keeps the case in which the suffix spells it, and d.gltf gives one file where
    // the run above gave two: a GLB carries its buffer inside.
    EXPECT_EQ(FilesBelow(out), (std::vector<std::string>{"a_web.GLB", "sub/b_web.GLB", "sub/c_web.GLB",
                                                         "sub/deep/d_web.GLB"}));
    const fs::path one = fs::path(dir.path()) / "one";
    for (const auto& [input, output] :
         std::vector<std::pair<std::string, std::string>>{{"a.obj", "a_web.GLB"},
                                                          {"sub/b.ply", "sub/b_web.GLB"},
                                                          {"sub/c.stl", "sub/c_web.GLB"},
                                                          {"sub/deep/d.gltf", "sub/deep/d_web.GLB"}}) {
        SCOPED_TRACE(input);
        fs::create_directories((one / output).parent_path());
        std::vector<std::string> single = {"apply", (in / input).string(), "-o", (one / output).string()};
        single.insert(single.end(), kSettings.begin(), kSettings.end());
        ASSERT_EQ(RunTool(single).exitCode, 0);
        const std::string bytes = Slurp((out / output).string());
        // A GLB file begins with these four bytes, which tells a real conversion from a mesh
        // merely written under a .GLB name.
        EXPECT_EQ(bytes.substr(0, 4), "glTF");
        EXPECT_TRUE(bytes == Slurp((one / output).string()));
    }
}

// A large file is deformed after the small ones, so with --fail-fast a small one's failure
// leaves it unstarted, and that failure is still reported.
TEST(DeformhostBatch, FailFastStartsNoFileAfterTheFirstFailure) {
    TempDir dir;
    const fs::path in = fs::path(dir.path()) / "in", out = fs::path(dir.path()) / "out";
    fs::create_directories(in);
    fs::copy_file(kFixtures + "/small.obj", in / "a.obj");
    GridObj((in / "b.obj").string(), 450);
    // 8u << 20 is 8 388 608 bytes. The test needs b.obj to be larger than this to count as a large
    // file; were the grid to shrink below it, b.obj could start before c.obj and the expected
    // counts would no longer hold.
    ASSERT_GT(fs::file_size(in / "b.obj"), 8u << 20);
    Put(in / "c.obj", "v 1 2\n");
    for (const bool failFast : {false, true}) {
        SCOPED_TRACE(failFast ? "--fail-fast" : "going on");
        // Both rounds write to the same folder. Without the removal, the b.obj of the first round
        // would still lie there in the second and look like a file started after the failure.
        fs::remove_all(out);
        // With one thread the files go one after another, so what is done before the failure is
        // fixed: a.obj, then c.obj, which fails, and the large b.obj last. Going on gives two
        // outputs; stopping gives a.obj alone and counts b.obj as not started.
        std::vector<std::string> args = {"apply",     in.string(), "--recursive", "--out-dir", out.string(),
                                         "--threads", "1"};
        if (failFast) args.push_back("--fail-fast");
        const RunResult r = RunTool(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.out.find(failFast ? "deformed 1 file, 1 failed, 0 skipped, 1 not started\n"
                                      : "deformed 2 files, 1 failed, 0 skipped\n"),
                  std::string::npos)
            << r.out;
        // The failure is reported in both rounds, with the file's full path and the line within
        // it.
        EXPECT_NE(r.err.find("deformhost: error: '" + (in / "c.obj").string() + "': malformed OBJ at line 1"),
                  std::string::npos)
            << r.err;
        const std::vector<std::string> written =
            failFast ? std::vector<std::string>{"a.obj"} : std::vector<std::string>{"a.obj", "b.obj"};
        EXPECT_EQ(FilesBelow(out), written);
    }
}

TEST(DeformhostBatch, InputsThatWouldBeOverwrittenOrCannotBeNamedAreUsageErrorsBeforeReading) {
    TempDir dir;
    const fs::path d = dir.path();
    // x and y hold files of one name, so that both would become out/m.obj; z holds another and
    // serves the row that gives a folder without --recursive.
    for (const char* f : {"x/m.obj", "y/m.obj", "z/n.obj"}) {
        fs::create_directories((d / f).parent_path());
        fs::copy_file(kFixtures + "/small.obj", d / f);
    }
    const std::string x = (d / "x/m.obj").string(), y = (d / "y/m.obj").string(), out = (d / "out").string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{x, y, "-o", (d / "o.obj").string()}, "-o takes one input; give --out-dir DIR to deform 2 inputs"},
        {{x, "--out-dir", out, "-o", (d / "o.obj").string()}, "-o and --out-dir exclude each other"},
        {{x, y, "--out-dir", out},
         "'" + x + "' and '" + y + "' would both be written to '" + out + "/m.obj'"},
        {{x, "--out-dir", (d / "x").string()}, "which is the input '" + x + "'"},
        {{(d / "x").string(), "--recursive", "--out-dir", (d / "x").string()}, "which is the input"},
        {{x, x, "--out-dir", out}, "'" + x + "' is given twice"},
        {{(d / "z").string(), "--out-dir", out}, "is a folder: give --recursive"},
        {{x, "--out-dir", out, "--preview", (d / "p.png").string()}, "--preview draws one input"},
        {{x, "-o", (d / "o.obj").string(), "--suffix", "_b"},
         "--suffix, --recursive and --fail-fast go with --out-dir"},
        {{"--out-dir", out}, "--out-dir needs input files or folders"},
    };
    // Each row must end with exit code 2 before any output exists. That is why out, o.obj and the
    // input folder are looked at after every row and not once at the end.
    for (const Case& c : cases) {
        std::vector<std::string> args = {"apply"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(Command("deformhost", args));
        const RunResult r = RunTool(args);
        EXPECT_EQ(r.exitCode, 2);
        // rfind with position 0 can match only at the start, so this asks whether stderr begins
        // with the prefix.
        EXPECT_EQ(r.err.rfind("deformhost: error: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(d / "o.obj"));
        // Two rows name the input's own folder as --out-dir, so out being absent would not show a
        // file written there.
        EXPECT_EQ(FilesBelow(d / "x"), std::vector<std::string>{"m.obj"});
    }
}

// Many small files side by side and one too large for that: the run keeps to its count
// (N working threads and main, the signal thread, a terminal's ticker), all on one thread
// writes the same bytes, and every output is there.
TEST(DeformhostBatch, SideBySideKeepsToTheThreadCountAndWritesTheSameBytes) {
    if (!ToolIsThisBuilds() || DEFORMHOST_TEST_SANITIZED)
        GTEST_SKIP() << "counted in /proc; the sanitizers start threads of their own";
    TempDir dir;
    const fs::path in = fs::path(dir.path()) / "in";
    fs::create_directories(in);
    // 6 400 vertices each: more than a module call starts its team for.
    GridObj((in / "g00.obj").string(), 80, true);
    // The copies are named g101.obj to g123.obj. With g00.obj they make 24 small files, and
    // large.obj makes the 25 outputs counted below.
    for (int i = 1; i < 24; ++i) fs::copy_file(in / "g00.obj", in / ("g" + std::to_string(100 + i) + ".obj"));
    GridObj((in / "large.obj").string(), 500, true);
    ASSERT_GT(fs::file_size(in / "large.obj"), 8u << 20);
    cpu_set_t set;
    // The affinity mask gives the processors this process may use, which can be fewer than the
    // machine has. The count, capped at 64, is the bound expected when no --threads is given.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const unsigned processors = std::min(64, CPU_COUNT(&set));
    // Filled by the first case, which runs on one thread, and compared by the later ones. The
    // order of the cases thus decides which run is the reference.
    std::map<std::string, std::string> want;
    for (const ThreadCap& c : std::vector<ThreadCap>{{"--threads 1", {"--threads", "1"}, nullptr, false, 1},
                                                     {"--threads 3", {"--threads", "3"}, nullptr, false, 3},
                                                     {"all processors", {}, nullptr, false, 0}}) {
        SCOPED_TRACE(c.name);
        // The cap makes the name: out1, out3 and out0. Each run needs a folder of its own, or
        // files left by an earlier one would hide an output that a later one failed to write.
        const fs::path out = fs::path(dir.path()) / ("out" + std::to_string(c.cap));
        std::vector<std::string> args = {"apply", in.string(), "--recursive", "--out-dir", out.string()};
        args.insert(args.end(), kSettings.begin(), kSettings.end());
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto [peak, exitCode] = PeakThreads(c, args);
        EXPECT_EQ(exitCode, 0);
        // A cap of 0 means that no count was asked for, so the processors found above stand in for
        // it. ThreadBound is also told whether a count was given.
        const unsigned cap = c.cap ? c.cap : processors;
        EXPECT_LE(peak, ThreadBound(cap, c.cap != 0));
        const std::vector<std::string> files = FilesBelow(out);
        EXPECT_EQ(files.size(), 25u);
        for (const std::string& f : files) {
            const std::string got = Slurp((out / f).string());
            if (want.count(f) == 0) want[f] = got;
            EXPECT_TRUE(got == want[f]) << f << " differs from the first run's";
        }
    }
}

// --settings holds for every file, as --set does; --save-settings writes the run's once.
TEST(DeformhostBatch, SettingsFilesHoldForEveryFileAndAreSavedOnce) {
    TempDir dir;
    const fs::path d = dir.path();
    for (const char* name : {"in/a.obj", "in/b.obj"}) {
        fs::create_directories((d / name).parent_path());
        fs::copy_file(kFixtures + "/small.obj", d / name);
    }
    // The same two values as kSettings, so that the run by file and the run by --set must write
    // equal bytes.
    Put(d / "look.json", R"({"s_Left_Twist": 90, "s_Bend_Strength": 30})");
    // The saved file goes beside the output folder and not into it, so the folder's listing below
    // can be exactly the two meshes.
    std::vector<std::string> bySet = {
        "apply",           (d / "in").string(),        "--recursive", "--out-dir", (d / "set").string(),
        "--save-settings", (d / "saved.json").string()};
    bySet.insert(bySet.end(), kSettings.begin(), kSettings.end());
    ASSERT_EQ(RunTool(bySet).exitCode, 0);
    const RunResult byFile = RunTool({"apply", (d / "in").string(), "--recursive", "--out-dir",
                                      (d / "file").string(), "--settings", (d / "look.json").string()});
    ASSERT_EQ(byFile.exitCode, 0) << byFile.err;
    for (const char* name : {"a.obj", "b.obj"}) {
        EXPECT_TRUE(Slurp((d / "set" / name).string()) == Slurp((d / "file" / name).string())) << name;
        EXPECT_FALSE(Slurp((d / "set" / name).string()) == Slurp(kFixtures + "/small.obj")) << name;
    }
    EXPECT_EQ(FilesBelow(d / "set"), (std::vector<std::string>{"a.obj", "b.obj"}));
    const std::string saved = Slurp((d / "saved.json").string());
    EXPECT_NE(saved.find("\"s_Left_Twist\": 90"), std::string::npos) << saved;
    // A --save-settings path that is itself one of the inputs found in the folder is refused as a
    // usage error, exit code 2.
    const RunResult replaces =
        RunTool({"apply", (d / "in").string(), "--recursive", "--out-dir", (d / "again").string(),
                 "--save-settings", (d / "in/a.obj").string()});
    EXPECT_EQ(replaces.exitCode, 2);
    EXPECT_NE(replaces.err.find("would replace"), std::string::npos) << replaces.err;
}

}  // namespace
