// Paths as text: the folder of a file, joined names, extensions, and the prefix that
// makes a reference relative to one folder resolve from another.
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using deformhost::FolderOf;
using deformhost::LowerExtension;
using deformhost::RelocationPrefix;
using deformhost::ResolveIn;

TEST(PathsTest, FolderOfKeepsARootsSeparator) {
    struct Case {
        const char* path;
        const char* folder;
    };
    // "C:" alone would be the drive's current folder on Windows, not its root.
    for (const Case& c : {Case{"m.obj", "."}, Case{"a/m.obj", "a"}, Case{"a/b/m.obj", "a/b"},
                          Case{"/m.obj", "/"}, Case{"C:/m.obj", "C:/"}, Case{"C:/a/m.obj", "C:/a"}})
        EXPECT_EQ(FolderOf(c.path), c.folder) << c.path;
}

TEST(PathsTest, JoinAndExtension) {
    EXPECT_EQ(ResolveIn(".", "m.mtl"), "./m.mtl");
    EXPECT_EQ(ResolveIn("/", "m.mtl"), "/m.mtl");
    EXPECT_EQ(ResolveIn("C:/", "m.mtl"), "C:/m.mtl");
    EXPECT_EQ(ResolveIn("a/b", "m.mtl"), "a/b/m.mtl");
    EXPECT_EQ(LowerExtension("a/B.OBJ"), ".obj");
    EXPECT_EQ(LowerExtension("a.b/c"), "");
}

TEST(PathsTest, RelocationPrefixLeadsBackToTheFirstFolder) {
    const fs::path root = fs::path(::testing::TempDir()) / "deformhost_paths_test";
    fs::remove_all(root);
    fs::create_directories(root / "in" / "deep");
    fs::create_directories(root / "out");
    const std::string in = (root / "in").string(), deep = (root / "in" / "deep").string(),
                      out = (root / "out").string();
    EXPECT_EQ(RelocationPrefix(in, out), "../in/");
    EXPECT_EQ(RelocationPrefix(in, deep), "../");
    EXPECT_EQ(RelocationPrefix(deep, in), "deep/");
    EXPECT_EQ(RelocationPrefix(in, in), "");
    EXPECT_EQ(RelocationPrefix(in, (root / "in" / ".").string()), "");
    EXPECT_EQ(RelocationPrefix(in, (root / "missing").string()), "");
    fs::remove_all(root);
}

}  // namespace
