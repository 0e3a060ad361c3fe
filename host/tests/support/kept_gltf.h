// Every glTF a test writes is kept with its input for the Khronos validator, which ctest
// runs once the glTF tests are done (host/tests/gltf_validator). Needs
// DEFORMHOST_TEST_GLTF_KEPT: the folder, empty in the builds that do not run it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace tooltest {

// A copy of the test's folder with a run's input and output (pair.txt names both), for
// the Khronos validator that ctest runs once the glTF tests are done
// (host/tests/gltf_validator). Kept only in the builds that run it.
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
    std::ofstream(to / "pair.txt") << input.string() << "\n" << fs::relative(out, folder).string() << "\n";
}

}  // namespace tooltest
