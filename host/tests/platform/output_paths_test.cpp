// The checks of every output before anything is read, and the output set's commit and
// rollback.
#include "platform/output_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/output_set.h"

using namespace deformhost;

// ---- output paths ----

class OutputPathsTest : public ::testing::Test {
  protected:
    // Runs before each test, so every test gets a new folder holding just in.obj, the input to
    // protect, and file, a plain file that one path wrongly uses as a folder. The folder listings
    // in the commit test count on these two names.
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/deformhost_paths_XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::ofstream(dir_ + "/in.obj") << "v 0 0 0\n";
        std::ofstream(dir_ + "/file") << "x";
    }
    void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }
    std::string dir_;
};

TEST_F(OutputPathsTest, EachFaultNamesThePathAndTheReasonAndCreatesNothing) {
    struct Case {
        std::vector<OutputPath> outputs;
        std::string error;  // empty: accepted
    };
    const std::string d = dir_;
    // An empty path is accepted as no output. The overwrite and same-file cases spell one file in
    // two ways: for a folder /tmp/deformhost_paths_ab12cd, the last path is that folder, then
    // /../deformhost_paths_ab12cd/a.png, which leads back to the same a.png. Comparing the strings
    // would miss it, and a.png does not exist yet.
    const std::vector<Case> cases = {
        {{{d + "/out.obj", "-o", false}, {d + "/p.png", "--preview", true}}, ""},
        {{{"", "-o", false}, {d + "/p.png", "--preview", true}}, ""},
        {{{d + "/missing/p.png", "--preview", true}},
         "cannot write '" + d + "/missing/p.png': No such file or directory"},
        {{{d + "/file/out.obj", "-o", false}}, "cannot write '" + d + "/file/out.obj': Not a directory"},
        {{{d, "-o", false}}, "cannot write '" + d + "': Is a directory"},
        {{{d + "/out/", "-o", false}}, "cannot write '" + d + "/out/': Is a directory"},
        {{{d + "/in.obj", "-o", false}},
         "the output '" + d + "/in.obj' would overwrite the input '" + d + "/in.obj'"},
        {{{d + "/./in.obj", "-o", false}},
         "the output '" + d + "/./in.obj' would overwrite the input '" + d + "/in.obj'"},
        {{{d + "/a.png", "-o", true},
          {d + "/../" + d.substr(d.rfind('/') + 1) + "/a.png", "--preview", true}},
         "-o and --preview name the same file '" + d + "/../" + d.substr(d.rfind('/') + 1) + "/a.png'"},
    };
    for (const Case& c : cases) {
        std::string error;
        bool ok = CheckOutputPaths(d + "/in.obj", c.outputs, &error);
        EXPECT_EQ(ok, c.error.empty()) << error;
        EXPECT_EQ(error, c.error);
    }
    // The accepted case names these two paths, so a check that tried them by opening for writing
    // would leave them here.
    struct stat st;
    EXPECT_NE(stat((d + "/out.obj").c_str(), &st), 0) << "a check must not create the output";
    EXPECT_NE(stat((d + "/p.png").c_str(), &st), 0);
}

// In a sticky folder (/tmp) a rename cannot replace another user's file: a user other
// than the owner is refused at the check, before anything is read or written.
TEST_F(OutputPathsTest, AnotherUsersFileInAStickyFolderIsRefusedAtTheCheck) {
    if (geteuid() != 0) GTEST_SKIP() << "making another user's file needs root";
    const std::string sticky = dir_ + "/sticky";
    // mkdtemp makes the folder for its owner alone; the child needs search permission on it to
    // reach the sticky folder inside.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(sticky.c_str(), 01777), 0);
    // mkdir's mode is cut by the umask: under 022, 01777 becomes 01755, and the child would be
    // refused for the folder and not for the picture. chmod ignores the umask.
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    std::ofstream(sticky + "/p.png") << "root's picture";
    // Giving up root cannot be undone, so a child process does it and the test process keeps its
    // rights for the clean-up.
    pid_t child = fork();
    if (child == 0) {
        std::string error;
        // The group goes first, since after setuid the process may no longer change it. The
        // expected message names p.png, so new.obj, listed before it, has to pass.
        const bool ok =
            setgid(65534) == 0 && setuid(65534) == 0 &&
            !CheckOutputPaths(
                "", {{sticky + "/new.obj", "-o", false}, {sticky + "/p.png", "--preview", true}}, &error) &&
            error == "cannot write '" + sticky + "/p.png': Operation not permitted";
        // _exit ends the child here, without running the parent's exit handlers or flushing its
        // copied output buffers a second time.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the check let the picture through";
}

// ---- the output set ----

std::vector<std::string> FolderEntries(const std::string& folder) {
    // A folder that cannot be opened gives an empty list.
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order, and callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// A missing file reads as an empty string, so compare with text that is not empty.
std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(OutputPathsTest, AFailedCommitPutsBackEveryFileItReplaced) {
    const std::string a = dir_ + "/a.bin", b = dir_ + "/b.bin", c = dir_ + "/c.bin";
    std::ofstream(a) << "old a";
    std::string error;
    {
        // The inner scope destroys the set before the folder is listed, so the listing also shows
        // what its destructor leaves.
        OutputSet outputs;
        // The output that will fail is created last, after one that replaces a file (a) and one
        // that is new (c).
        std::FILE* fa = outputs.Create(a, &error);
        std::FILE* fc = outputs.Create(c, &error);
        std::FILE* fb = outputs.Create(b, &error);
        ASSERT_TRUE(fa && fb && fc) << error;
        ASSERT_TRUE(WriteBytes(fa, "new a", 5) && WriteBytes(fb, "new b", 5) && WriteBytes(fc, "new c", 5));
        // Another program puts a folder where the last output goes, after the checks.
        ASSERT_EQ(mkdir(b.c_str(), 0777), 0);
        std::ofstream(b + "/inside") << "x";
        EXPECT_FALSE(outputs.Commit(&error));
        EXPECT_EQ(error, "cannot write '" + b + "': Is a directory");
    }
    EXPECT_EQ(Contents(a), "old a");
    // c.bin is absent because nothing stood there before, and no working file remains; b.bin is
    // the folder made above.
    EXPECT_EQ(FolderEntries(dir_), (std::vector<std::string>{"a.bin", "b.bin", "file", "in.obj"}));
    {
        // A refused Create does not spoil the set: a is still created and committed through it.
        OutputSet outputs;
        EXPECT_EQ(outputs.Create(b, &error), nullptr) << "a folder is refused before anything is written";
        EXPECT_EQ(error, "cannot write '" + b + "': Is a directory");
        std::FILE* fa = outputs.Create(a, &error);
        ASSERT_TRUE(fa && WriteBytes(fa, "new a", 5));
        EXPECT_TRUE(outputs.Commit(&error)) << error;
    }
    EXPECT_EQ(Contents(a), "new a");
    EXPECT_EQ(FolderEntries(dir_), (std::vector<std::string>{"a.bin", "b.bin", "file", "in.obj"}));
}
