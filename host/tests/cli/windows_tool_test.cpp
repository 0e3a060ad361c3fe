// The Windows tool (deformhost.exe under Wine, with the DLL) against this build's Linux
// tool: the same files and parameters give the same bytes, and Windows path forms
// (drive letters, backslashes, non-ASCII names) name the files they should.
// DEFORMHOST_TEST_TOOL names the Windows tool; without it there is nothing to compare.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tool_test_support.h"

using namespace tooltest;

namespace {

const std::string kLinuxTool = DEFORMHOST_TEST_TOOL;
const std::string kSampleGlb = DEFORMHOST_TEST_SAMPLES "/bar.glb";

bool HaveWindowsTool() { return kTool != kLinuxTool; }

// "/tmp/a/b" as Wine's Z: drive names it, with backslashes.
std::string WindowsPath(const std::string& unixPath) {
    std::string p = "Z:" + unixPath;
    for (char& c : p)
        if (c == '/') c = '\\';
    return p;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A tube of n x n quads, big enough that both tools cut its text into chunks for their
// threads: as OBJ with texture coordinates and normals, as ASCII PLY and as ASCII STL.
struct Tube {
    std::vector<double> positions, normals;
    std::vector<int> quads;
    explicit Tube(int n) {
        for (int i = 0; i <= n; ++i)
            for (int j = 0; j < n; ++j) {
                double a = 6.283185307179586 * j / n;
                positions.insert(positions.end(), {4.0 * i / n - 1.5, std::cos(a) * 0.5, std::sin(a) * 0.5});
                normals.insert(normals.end(), {0.0, std::cos(a), std::sin(a)});
            }
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                int a = i * n + j, b = i * n + (j + 1) % n;
                quads.insert(quads.end(), {a, b, b + n, a + n});
            }
    }
    std::size_t vertices() const { return positions.size() / 3; }
    std::string Obj() const {
        std::ostringstream s;
        s.precision(7);
        for (std::size_t v = 0; v < vertices(); ++v) {
            s << "v " << positions[3 * v] << " " << positions[3 * v + 1] << " " << positions[3 * v + 2]
              << "\n";
            s << "vt " << positions[3 * v] << " 0.5\n";
            s << "vn " << normals[3 * v] << " " << normals[3 * v + 1] << " " << normals[3 * v + 2] << "\n";
        }
        for (std::size_t q = 0; q < quads.size(); q += 4) {
            s << "f";
            for (int k = 0; k < 4; ++k)
                s << " " << quads[q + k] + 1 << "/" << quads[q + k] + 1 << "/" << quads[q + k] + 1;
            s << "\n";
        }
        return s.str();
    }
    std::string Ply() const {
        std::ostringstream s;
        s.precision(7);
        s << "ply\nformat ascii 1.0\nelement vertex " << vertices()
          << "\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\n"
             "property float nz\nelement face "
          << quads.size() / 4 << "\nproperty list uchar int vertex_indices\nend_header\n";
        for (std::size_t v = 0; v < vertices(); ++v)
            s << positions[3 * v] << " " << positions[3 * v + 1] << " " << positions[3 * v + 2] << " "
              << normals[3 * v] << " " << normals[3 * v + 1] << " " << normals[3 * v + 2] << "\n";
        for (std::size_t q = 0; q < quads.size(); q += 4)
            s << "4 " << quads[q] << " " << quads[q + 1] << " " << quads[q + 2] << " " << quads[q + 3]
              << "\n";
        return s.str();
    }
    std::string Stl() const {
        std::ostringstream s;
        s.precision(7);
        s << "solid tube\n";
        for (std::size_t q = 0; q < quads.size(); q += 4)
            for (int t : {0, 2}) {
                s << "  facet normal 0 0 0\n    outer loop\n";
                for (int k : {0, t + 1, t + 2}) {
                    const double* p = &positions[3 * static_cast<std::size_t>(quads[q + (k % 4)])];
                    s << "      vertex " << p[0] << " " << p[1] << " " << p[2] << "\n";
                }
                s << "    endloop\n  endfacet\n";
            }
        s << "endsolid tube\n";
        return s.str();
    }
};

// The sample GLB's JSON and binary chunk.
void SplitGlb(const std::string& glb, nlohmann::json* json, std::string* bin) {
    auto u32 = [&](std::size_t at) {
        uint32_t v;
        std::memcpy(&v, glb.data() + at, 4);
        return v;
    };
    const uint32_t jsonLength = u32(12);
    *json = nlohmann::json::parse(glb.substr(20, jsonLength));
    *bin = glb.substr(20 + jsonLength + 8, u32(20 + jsonLength));
}

struct Output {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // every file the run left, by name
    RunResult run;
};

// Runs one tool on in with args, writing out.<ext> into a fresh folder.
Output RunInFolder(const std::string& tool, const std::string& in, const std::string& ext,
                   const std::vector<std::string>& args, const TempDir& dir) {
    Output o;
    std::vector<std::string> all = {"apply", in, "-o", dir / ("out" + ext), "-q"};
    all.insert(all.end(), args.begin(), args.end());
    o.run = RunTool(all, "", tool);
    for (const std::string& e : dir.Entries()) o.files.emplace_back(e, Slurp(dir / e));
    std::sort(o.files.begin(), o.files.end());
    return o;
}

TEST(DeformhostWindows, SameBytesAsTheLinuxToolForEveryFormat) {
    if (!HaveWindowsTool()) GTEST_SKIP() << "DEFORMHOST_TEST_TOOL names no other tool";
    TempDir inputs;
    // The built-in sample, the sample GLB and it as .gltf with an external buffer and
    // with a data URI, the fixtures of every format, and tubes that are cut into chunks.
    std::vector<std::string> files = {inputs / "bar.obj", kSampleGlb, inputs / "external.gltf",
                                      inputs / "embedded.gltf"};
    ASSERT_EQ(RunTool({"apply", "-o", files[0], "-q"}, "", kLinuxTool).exitCode, 0);
    nlohmann::json json;
    std::string bin;
    SplitGlb(Slurp(kSampleGlb), &json, &bin);
    json["buffers"][0]["uri"] = "external.bin";
    WriteFile(inputs / "external.bin", bin);
    WriteFile(inputs / "external.gltf", json.dump(2));
    json["buffers"][0]["uri"] = "data:application/octet-stream;base64," + Base64(bin);
    WriteFile(inputs / "embedded.gltf", json.dump());
    for (const char* f : {"small.obj", "small_ascii.ply", "small_binary.ply", "small_ascii.stl",
                          "small_binary.stl", "extra_element.ply", "obj/cube_hard_edges.obj",
                          "obj/shared_vn.obj", "obj/negative_indices.obj", "obj/bom.obj", "stl/solids.stl"})
        files.push_back(kFixtures + "/" + f);
    Tube tube(300);
    for (const auto& [name, text] :
         {std::pair{"tube.obj", tube.Obj()}, {"tube.ply", tube.Ply()}, {"tube.stl", tube.Stl()}}) {
        files.push_back(inputs / name);
        WriteFile(files.back(), text);
    }

    const std::vector<std::vector<std::string>> settings = {
        kShowcaseArgs,
        {"--set", "s_Bend_Strength=-6", "--set", "s_Bend_Mode=Spatial", "--normals", "recompute",
         "--recenter"},
        {"--set", "s_Left_Twist=120", "--axis", "z", "--normals", "keep"},
    };
    for (const std::string& in : files) {
        const std::string ext = in.substr(in.rfind('.'));
        for (std::size_t s = 0; s < settings.size(); ++s) {
            TempDir linuxDir, windowsDir;
            Output l = RunInFolder(kLinuxTool, in, ext, settings[s], linuxDir);
            Output w = RunInFolder(kTool, in, ext, settings[s], windowsDir);
            SCOPED_TRACE(in + ", settings " + std::to_string(s));
            ASSERT_EQ(l.run.exitCode, 0) << l.run.err;
            EXPECT_EQ(w.run.exitCode, 0) << w.run.err;
            EXPECT_EQ(w.run.err, l.run.err);
            ASSERT_EQ(w.files.size(), l.files.size());
            for (std::size_t k = 0; k < l.files.size(); ++k) {
                EXPECT_EQ(w.files[k].first, l.files[k].first);
                EXPECT_TRUE(w.files[k].second == l.files[k].second) << l.files[k].first << " differs";
            }
        }
    }
}

// Many files side by side: every thread probes and writes into the same folders at once.
// The tree written is the Linux tool's, byte for byte, and a folder named in another case
// is the same folder.
TEST(DeformhostWindows, ManyFilesSideBySideWriteTheLinuxToolsTree) {
    if (!HaveWindowsTool()) GTEST_SKIP() << "DEFORMHOST_TEST_TOOL names no other tool";
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "in").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "in/sub").c_str(), 0755), 0);
    for (int i = 0; i < 12; ++i)
        for (const char* f : {"small.obj", "small_binary.ply", "small_binary.stl"})
            WriteFile(dir / ((i % 2 ? "in/sub/" : "in/") + std::to_string(i) + "_" + f),
                      Slurp(kFixtures + "/" + f));
    // The run, and every entry it left in out (a folder's bytes empty), by name.
    auto tree = [&](const std::string& tool, const std::string& in, const std::string& out,
                    const std::string& outHere) {
        RunResult r =
            RunTool({"apply", in, "--recursive", "--out-dir", out, "--set", "s_Left_Twist=90"}, "", tool);
        std::vector<std::pair<std::string, std::string>> files;
        for (const std::string sub : {"", "/sub"})
            for (const std::string& e : TempDir::EntriesOf(outHere + sub))
                files.emplace_back(sub + e, Slurp(outHere + sub + "/" + e));
        std::sort(files.begin(), files.end());
        return std::pair{r, files};
    };
    const auto [l, linuxFiles] = tree(kLinuxTool, dir / "in", dir / "outl", dir / "outl");
    const auto [w, windowsFiles] =
        tree(kTool, WindowsPath(dir / "in"), WindowsPath(dir / "outw"), dir / "outw");
    ASSERT_EQ(l.exitCode, 0) << l.err;
    EXPECT_EQ(w.exitCode, 0) << w.err;
    EXPECT_EQ(w.out, l.out);
    EXPECT_EQ(windowsFiles.size(), 37u);  // 36 meshes and the folder sub
    EXPECT_TRUE(windowsFiles == linuxFiles);
    RunResult upper =
        RunTool({"apply", WindowsPath(dir / "in"), "--recursive", "--out-dir", WindowsPath(dir / "IN")});
    EXPECT_EQ(upper.exitCode, 2);
    EXPECT_NE(upper.err.find("which is the input"), std::string::npos) << upper.err;
}

// The renderer uses basic arithmetic alone on the meshes' values (no libm function of
// them), so the two builds draw the same pixels, and stb's PNG writer gives the same bytes.
TEST(DeformhostWindows, PicturesAreTheSameBytesAsTheLinuxTools) {
    if (!HaveWindowsTool()) GTEST_SKIP() << "DEFORMHOST_TEST_TOOL names no other tool";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"apply", "--preview", "{D}/p.png", "--set", "s_Left_Twist=70", "--up",
                                   "y"},
          {"apply", kSampleGlb, "--preview", "{D}/p.png", "--size", "700x300"},
          {"sheet", "-o", "{D}/p.png", "--set", "s_Bend_Strength=4"}}) {
        TempDir linuxDir, windowsDir;
        auto in = [&](const TempDir& d) {
            std::vector<std::string> a = args;
            for (std::string& x : a)
                if (x == "{D}/p.png") x = d / "p.png";
            a.push_back("-q");
            return a;
        };
        ASSERT_EQ(RunTool(in(linuxDir), "", kLinuxTool).exitCode, 0);
        RunResult w = RunTool(in(windowsDir));
        ASSERT_EQ(w.exitCode, 0) << w.err;
        std::string png = Slurp(windowsDir / "p.png");
        EXPECT_EQ(png.substr(1, 3), "PNG");
        EXPECT_TRUE(png == Slurp(linuxDir / "p.png")) << args[0] << " " << args[1];
    }
}

TEST(DeformhostWindows, DriveLettersBackslashesAndNonAsciiNamesNameTheirFiles) {
    if (!HaveWindowsTool()) GTEST_SKIP() << "DEFORMHOST_TEST_TOOL names no other tool";
    TempDir dir;
    const std::string folder = dir / "Maße ünd Ølstücke";
    ASSERT_EQ(std::system(("mkdir " + Quote(folder) + " " + Quote(dir / "ĉeloj")).c_str()), 0);
    std::string bar = folder + "/bär.obj";
    ASSERT_EQ(RunTool({"apply", "-o", bar, "-q"}, "", kLinuxTool).exitCode, 0);
    ASSERT_EQ(RunTool(ApplyArgs(bar, dir / "linux.obj"), "", kLinuxTool).exitCode, 0);

    RunResult w = RunTool(ApplyArgs(WindowsPath(bar), WindowsPath(folder + "/gebögen.obj")));
    ASSERT_EQ(w.exitCode, 0) << w.err;
    EXPECT_NE(w.out.find("wrote " + WindowsPath(folder + "/gebögen.obj")), std::string::npos) << w.out;
    EXPECT_TRUE(Slurp(folder + "/gebögen.obj") == Slurp(dir / "linux.obj"));

    // A path relative to the current folder, with backslashes, into another folder.
    std::string cmd = "cd " + Quote(dir.path()) + " && " +
                      Command(kTool, ApplyArgs("Maße ünd Ølstücke\\bär.obj", "ĉeloj\\ŝanĝita.obj")) +
                      " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(Slurp(dir / "ĉeloj/ŝanĝita.obj") == Slurp(dir / "linux.obj"));

    // glTF with an external buffer: the buffer written beside the output, under its name.
    nlohmann::json json;
    std::string bin;
    SplitGlb(Slurp(kSampleGlb), &json, &bin);
    json["buffers"][0]["uri"] = "bär.bin";
    WriteFile(folder + "/bär.bin", bin);
    WriteFile(folder + "/bär.gltf", json.dump(1));
    ASSERT_EQ(RunTool(ApplyArgs(folder + "/bär.gltf", dir / "linux.gltf"), "", kLinuxTool).exitCode, 0);
    RunResult g =
        RunTool(ApplyArgs(WindowsPath(folder + "/bär.gltf"), WindowsPath(dir / "ĉeloj/linux.gltf")));
    ASSERT_EQ(g.exitCode, 0) << g.err;
    EXPECT_TRUE(Slurp(dir / "ĉeloj/linux.gltf") == Slurp(dir / "linux.gltf"));
    EXPECT_TRUE(Slurp(dir / "ĉeloj/linux.bin") == Slurp(dir / "linux.bin"));

    // Errors name the path as given and the reason; nothing is left behind.
    RunResult missing = RunTool(ApplyArgs(WindowsPath(folder + "/nö.obj"), WindowsPath(folder + "/x.obj")));
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "deformhost: error: cannot open '" + WindowsPath(folder + "/nö.obj") +
                               "': No such file or directory\n");
    RunResult noFolder = RunTool(ApplyArgs(WindowsPath(bar), WindowsPath(dir / "nowhere/x.obj")));
    EXPECT_EQ(noFolder.exitCode, 1);
    EXPECT_NE(noFolder.err.find("No such file or directory"), std::string::npos) << noFolder.err;
    std::vector<std::string> entries = TempDir::EntriesOf(folder);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"bär.bin", "bär.gltf", "bär.obj", "gebögen.obj"}));
}

// Windows' own path forms in a buffer URI: backslashes that climb out of the input's
// folder, drive letters and network shares name files the model does not own.
TEST(DeformhostWindows, BufferUrisInWindowsPathFormsStayInTheInputsFolder) {
    if (!HaveWindowsTool()) GTEST_SKIP() << "DEFORMHOST_TEST_TOOL names no other tool";
    nlohmann::json json;
    std::string bin;
    SplitGlb(Slurp(kSampleGlb), &json, &bin);
    std::string up;
    for (int k = 0; k < 30; ++k) up += "..\\";
    for (const auto& [uri, message] :
         {std::pair<std::string, std::string>{up + "etc\\passwd", "leads outside the input's folder"},
          {"sub\\..\\..\\model.bin", "leads outside the input's folder"},
          {"C:\\windows\\win.ini", "is neither a relative file path nor a data URI"},
          {"c:model.bin", "is neither a relative file path nor a data URI"},
          {"\\\\server\\share\\model.bin", "(it names '\\\\server\\share\\model.bin')"},
          {"%5Cwindows%5Cwin.ini", "(it names '\\windows\\win.ini')"}}) {
        TempDir dir;
        mkdir((dir / "in").c_str(), 0777);
        mkdir((dir / "in/sub").c_str(), 0777);
        WriteFile(dir / "model.bin", bin);
        json["buffers"][0]["uri"] = uri;
        WriteFile(dir / "in/model.gltf", json.dump());
        RunResult r =
            RunTool(ApplyArgs(WindowsPath(dir / "in/model.gltf"), WindowsPath(dir / "in/out.gltf")));
        EXPECT_EQ(r.exitCode, 1) << uri;
        EXPECT_NE(r.err.find("buffer 0: URI '" + uri + "' "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_EQ(TempDir::EntriesOf(dir / "in").size(), 2u) << uri << ": something was written";
    }
}

TEST(DeformhostWindows, AnExistingOutputIsReplacedWhole) {
    if (!HaveWindowsTool()) GTEST_SKIP() << "DEFORMHOST_TEST_TOOL names no other tool";
    TempDir dir;
    const std::string in = kFixtures + "/small.obj", out = dir / "out.obj";
    WriteFile(out, std::string(100000, 'x'));
    ASSERT_EQ(RunTool(ApplyArgs(in, dir / "linux.obj"), "", kLinuxTool).exitCode, 0);
    RunResult w = RunTool(ApplyArgs(in, out));
    ASSERT_EQ(w.exitCode, 0) << w.err;
    EXPECT_TRUE(Slurp(out) == Slurp(dir / "linux.obj"));
    EXPECT_EQ(dir.Entries().size(), 2u) << "no temporary file left";
}

// The processes running deformhost.exe on files in folder: Wine's own, which turns a
// SIGINT into the console's Ctrl-C event.
std::vector<pid_t> WindowsToolProcesses(const std::string& folder) {
    std::vector<pid_t> pids;
    for (const std::string& entry : TempDir::EntriesOf("/proc")) {
        if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = Slurp("/proc/" + entry + "/cmdline");
        char exe[4096];
        const ssize_t n = readlink(("/proc/" + entry + "/exe").c_str(), exe, sizeof exe);
        // Not the scripts that start it, which a SIGINT would end.
        if (n <= 0 || std::string(exe, static_cast<std::size_t>(n)).find("wine") == std::string::npos)
            continue;
        if (cmdline.find("deformhost.exe") != std::string::npos && cmdline.find(folder) != std::string::npos)
            pids.push_back(static_cast<pid_t>(std::stoi(entry)));
    }
    return pids;
}

// Ctrl-C while the output is written: the console handler removes the temporary files
// and the run ends with 130, the existing output as it was.
TEST(DeformhostWindows, CtrlCRemovesTheTemporaryFilesAndLeavesTheOutputAsItWas) {
    if (!HaveWindowsTool()) GTEST_SKIP() << "DEFORMHOST_TEST_TOOL names no other tool";
    TempDir dir;
    WriteFile(dir / "tube.obj", Tube(700).Obj());
    WriteFile(dir / "out.obj", "the previous output\n");
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        // -v: the phase lines keep the runner from taking a silent failure for a failed start.
        execl(kTool.c_str(), kTool.c_str(), "apply", (dir / "tube.obj").c_str(), "-o",
              (dir / "out.obj").c_str(), "--preview", (dir / "p.png").c_str(), "-v", "--set",
              "s_Bend_Strength=2", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The output's temporary file (the folder check's probe file comes and goes before).
    bool writing = false;
    for (int i = 0; i < 600000 && !writing; ++i) {
        for (const std::string& e : dir.Entries()) writing = writing || e.find(".tmp.") != std::string::npos;
        if (!writing) usleep(50);
    }
    ASSERT_TRUE(writing) << "no temporary file appeared";
    const std::vector<pid_t> wine = WindowsToolProcesses(dir.path());
    ASSERT_FALSE(wine.empty());
    for (pid_t pid : wine) kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << "status " << status;
    std::vector<std::string> entries = dir.Entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"out.obj", "tube.obj"})) << "a temporary file was left";
    EXPECT_EQ(Slurp(dir / "out.obj"), "the previous output\n");
}

TEST(DeformhostWindows, TheModuleIsFoundBesideTheExecutable) {
    if (!HaveWindowsTool()) GTEST_SKIP() << "DEFORMHOST_TEST_TOOL names no other tool";
    RunResult r = RunTool({"--version"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("bend_taper_twist.dll)"), std::string::npos) << r.out;
    RunResult linux = RunTool({"--version"}, "", kLinuxTool);
    EXPECT_EQ(r.out.substr(0, r.out.find('(')), linux.out.substr(0, linux.out.find('('))) << "same versions";
}

}  // namespace
