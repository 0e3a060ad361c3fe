// Every glTF the glTF tests write is kept with its input for the Khronos validator,
// which ctest runs once they are done (host/tests/gltf_validator).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tool_test_support.h"

namespace tooltest::gltfkept {

// A copy of the test's folder with a run's input and output (pair.txt names both; an
// input that is not glTF as an empty line, so that the output may have no error or
// warning at all), for the Khronos validator. Kept only in the builds that run it.
inline void KeepForValidation(const std::string& in, const std::string& out) {
    namespace fs = std::filesystem;
    static const fs::path kept = DEFORMHOST_TEST_GLTF_KEPT;
    static std::map<std::string, int> runs;
    if (kept.empty()) return;
    const std::string ext = fs::path(out).extension().string();
    if (ext != ".gltf" && ext != ".glb") return;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    std::replace(name.begin(), name.end(), '/', '.');
    name += "." + std::to_string(++runs[name]);
    // The test's TempDir, which holds the output.
    fs::path folder = fs::path(out).parent_path();
    while (folder.parent_path() != "/tmp" && folder.parent_path() != folder) folder = folder.parent_path();
    if (folder.parent_path() != "/tmp") return ADD_FAILURE() << out << " is in no TempDir: not kept";
    fs::path to = kept / name;
    std::error_code ec;
    fs::remove_all(to, ec);
    fs::create_directories(to);
    fs::copy(folder, to, fs::copy_options::recursive);
    fs::path input = fs::relative(in, folder);
    if (input.empty() || *input.begin() == "..") {  // from outside: beside the folder's copy
        fs::copy(fs::path(in).parent_path(), to / "input", fs::copy_options::recursive);
        input = fs::path("input") / fs::path(in).filename();
    }
    const std::string inExt = fs::path(in).extension().string();
    if (inExt != ".gltf" && inExt != ".glb") input.clear();
    std::ofstream(to / "pair.txt") << input.string() << "\n" << fs::relative(out, folder).string() << "\n";
}

// Every run of the tool in these tests: tooltest's, and a glTF it wrote is kept.
inline RunResult RunToolKeepingGltf(const std::vector<std::string>& args, const std::string& env = "",
                                    const std::string& tool = kTool) {
    RunResult r = tooltest::RunTool(args, env, tool);
    auto o = std::find(args.begin(), args.end(), "-o");
    if (r.exitCode == 0 && args.size() > 1 && args[0] == "apply" && o != args.end() && o + 1 != args.end())
        KeepForValidation(args[1], *(o + 1));
    return r;
}

}  // namespace tooltest::gltfkept
