// The command line's option values and exit codes, and the progress reporter writing
// into a pipe.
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
#include <tuple>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "cli/progress.h"

using namespace deformhost;

// ---- option values ----

TEST(OptionValues, SizesExitCodesAndPngNames) {
    int w = 0, h = 0;
    std::string error;
    EXPECT_TRUE(ParseSize("1280x400", &w, &h, &error));
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 400);
    // An upper-case X separates as well, and both 64 and 4096 are still accepted: the range
    // includes its ends. The refused 63 and 4097 below lie one step outside it.
    EXPECT_TRUE(ParseSize("64X4096", &w, &h, &error));
    for (const char* bad :
         {"", "1280", "x400", "1280x", "63x400", "1280x4097", "-5x10", "12.5x20", "1280x400x3", " 80x80"})
        EXPECT_FALSE(ParseSize(bad, &w, &h, &error)) << bad;
    // The message is the one left by the last refused text, as each failing call writes into the
    // same string.
    EXPECT_NE(error.find("accepted: WxH"), std::string::npos);
    // The example is the preview's default size, 1280x440 as the README gives it.
    EXPECT_NE(error.find("(e.g. 1280x440)"), std::string::npos) << error;

    EXPECT_EQ(ExitCodeForParse(0), 0);  // help
    // The codes CLI11 gives its parse errors. All of them become 2, the exit code of a wrong
    // command line, so that 1 stays free for inputs and modules that fail.
    for (int cli11 = 104; cli11 <= 114; ++cli11) EXPECT_EQ(ExitCodeForParse(cli11), 2) << cli11;

    // Only the end of the text is looked at, in any case: a bare ".png" passes, while "a.png.bak"
    // and "png" without its dot do not.
    for (const char* yes : {"a.png", "a.PNG", "dir.x/a.Png", ".png"})
        EXPECT_TRUE(HasPngExtension(yes)) << yes;
    for (const char* no : {"a.jpg", "png", "a.png.bak", "a_png", ""}) EXPECT_FALSE(HasPngExtension(no)) << no;
}

TEST(OptionValues, ThreadCountsAndOmpNumThreads) {
    unsigned n = 0;
    std::string error;
    for (auto [text, want] :
         std::vector<std::pair<const char*, unsigned>>{{"1", 1}, {"3", 3}, {"1024", 1024}}) {
        EXPECT_TRUE(ParseThreads(text, &n, &error)) << text;
        EXPECT_EQ(n, want) << text;
    }
    // The refusals cover both ends, signs, fractions and trailing blanks. The last text has more
    // digits than an unsigned can hold and must be refused, not wrapped into range; it is also the
    // one the message below quotes.
    for (const char* bad : {"", "0", "-1", "+2", "1025", "2.5", "3 ", "three", "99999999999"})
        EXPECT_FALSE(ParseThreads(bad, &n, &error)) << bad;
    EXPECT_EQ(error, "bad --threads '99999999999'; accepted: a whole number from 1 to 1024");

    // OpenMP's own reading: the first of a list of positive numbers, blanks around each;
    // a value it ignores gives 0.
    const std::vector<std::pair<const char*, unsigned>> omp = {
        {"4", 4},  {" 8 , 2", 8}, {"2,1", 2}, {"5000", 1024}, {nullptr, 0}, {"", 0},   {"0", 0},
        {"-2", 0}, {"2,", 0},     {"2,0", 0}, {"4x", 0},      {"x", 0},     {",3", 0}, {"3 4", 0}};
    // 5000 is taken as 1024, the most that --threads accepts, whereas a malformed later entry such
    // as in "2,0" makes the whole list count for nothing. The null pointer is a case too, and
    // needs its own text in the message.
    for (auto [value, want] : omp) EXPECT_EQ(FirstOmpThreads(value), want) << (value ? value : "null");
}

// ---- mistyped names ----

TEST(EditDistance, CountsInsertionsDeletionsSubstitutionsAndNeighbourSwaps) {
    const std::vector<std::tuple<const char*, const char*, std::size_t>> cases = {
        {"", "", 0},           {"", "abc", 3},           {"abc", "", 3},
        {"apply", "apply", 0}, {"aply", "apply", 1},     {"appyl", "apply", 1},
        {"acb", "abc", 1},     {"kitten", "sitting", 3}, {"recentre", "recenter", 1},
        {"ca", "abc", 3},  // a swapped pair is not edited again
    };
    // "kitten" to "sitting" takes two substitutions and an insertion. For "ca" to "abc", swapping
    // first and then inserting b between the swapped letters would take 2, but a swapped pair
    // stays as it is, so the distance is 3.
    for (const auto& [a, b, want] : cases) EXPECT_EQ(EditDistance(a, b), want) << a << " -> " << b;
}

TEST(ClosestName, SuggestsOnlyWithinAnEditForShortNamesAndTwoForLongOnes) {
    const std::vector<std::string> options = {"--recenter", "--preview",     "--size", "--set",
                                              "--module",   "--bend-toward", "-o",     "-q"};
    const std::vector<std::string> commands = {"info", "apply", "sheet"};
    const std::vector<std::tuple<const char*, const std::vector<std::string>*, const char*>> cases = {
        {"--recentre", &options, "--recenter"},
        {"--recentr", &options, "--recenter"},
        {"--rcentre", &options, "--recenter"},  // two edits in a long name
        {"--prevew", &options, "--preview"},
        {"--moduel", &options, "--module"},
        {"--bendtoward", &options, "--bend-toward"},
        {"--sizes", &options, "--size"},  // nearer than --set
        {"--sze", &options, "--size"},
        {"--st", &options, "--set"},
        {"-x", &options, ""},  // one letter: too short to guess
        {"--recurse", &options, ""},
        {"aply", &commands, "apply"},
        {"shete", &commands, "sheet"},
        {"inof", &commands, "info"},
        {"frobnicate", &commands, ""},
    };
    // An empty answer means that nothing is near enough to suggest. "--rcentre" still finds
    // "--recenter" with a missing e and a swapped pair, two edits, while "-x" gets nothing
    // although it is one substitution from "-o".
    for (const auto& [typed, candidates, want] : cases)
        EXPECT_EQ(ClosestName(typed, *candidates), want) << typed;
}

// ---- progress ----

class ProgressTest : public ::testing::Test {
  protected:
    // A pipe stands in for stderr. Its read end is non-blocking so that Read can empty it and go
    // on to check its deadline; a blocking read would hang in the tests that expect nothing to be
    // written.
    void SetUp() override {
        ASSERT_EQ(pipe(fds_), 0);
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    }
    void TearDown() override {
        // The reporter's state outlives a test. It must be told to leave the pipe before the
        // descriptors are closed, as their numbers may be given to other files afterwards.
        Progress::Configure(Verbosity::Normal, false, 0.5);  // back to quiet for later tests
        close(fds_[0]);
        close(fds_[1]);
    }
    // Reads what has arrived, waiting up to `wait` for `until` to appear (empty: just the wait).
    std::string Read(std::chrono::milliseconds wait, const std::string& until = "") {
        // The pipe is read at least once before the deadline is tested, so a wait of 0 still
        // collects what is already there. The result is everything received since text_ was last
        // empty, not only what is new.
        auto end = std::chrono::steady_clock::now() + wait;
        while (true) {
            char buf[4096];
            ssize_t n;
            while ((n = read(fds_[0], buf, sizeof(buf))) > 0) text_.append(buf, static_cast<std::size_t>(n));
            if ((!until.empty() && text_.find(until) != std::string::npos) ||
                std::chrono::steady_clock::now() > end)
                return text_;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    int fds_[2];
    std::string text_;
};

TEST_F(ProgressTest, NothingWhenNotATerminalOrQuietOrBeforeTheDelay) {
    struct Case {
        const char* name;
        Verbosity verbosity;
        bool terminal;
        double delay;
    };
    for (const Case& c : {Case{"not a terminal", Verbosity::Normal, false, 0.0},
                          Case{"quiet on a terminal", Verbosity::Quiet, true, 0.0},
                          Case{"a terminal, quicker than the delay", Verbosity::Normal, true, 60.0}}) {
        // Read returns the accumulated text, so it is emptied for each case; otherwise one case's
        // output would fail the next ones too.
        text_.clear();
        Progress::Configure(c.verbosity, c.terminal, c.delay, fds_[1]);
        Progress::Phase("reading");
        Progress::Update(1, 4);
        // Time for a line that should not appear to be drawn. In the third case the delay of 60
        // seconds is far longer than the whole test.
        Read(std::chrono::milliseconds(300));
        Progress::Phase("writing");
        Progress::Finish();
        // Finish has returned, so whatever it wrote is already in the pipe and no waiting is
        // needed.
        EXPECT_EQ(Read(std::chrono::milliseconds(0)), "") << c.name;
    }
}

TEST_F(ProgressTest, OneUpdatingLineOnATerminalErasedAtTheEnd) {
    Progress::Configure(Verbosity::Normal, true, 0.0, fds_[1]);
    Progress::Phase("reading");
    EXPECT_NE(Read(std::chrono::seconds(5), "\rdeformhost: reading").find("\rdeformhost: reading"),
              std::string::npos);
    Progress::Update(1, 4);
    // Update(1, 4) is a quarter, 25%, shown on the line of the phase still running. Waiting for "
    // 25%" rather than for a fixed time keeps the test independent of when the line is redrawn.
    EXPECT_NE(Read(std::chrono::seconds(5), " 25%").find("\rdeformhost: reading  25%"), std::string::npos)
        << text_;
    Progress::Phase("writing");
    Progress::Finish();
    std::string all = Read(std::chrono::milliseconds(0));
    EXPECT_EQ(all.find('\n'), std::string::npos) << "one line, redrawn in place";
    // What lies between the last two carriage returns is the last thing drawn. It must be blanks
    // only: the line is overwritten with them and the cursor taken back to its start.
    std::size_t lastReturn = all.rfind('\r'), before = all.rfind('\r', lastReturn - 1);
    ASSERT_NE(before, std::string::npos);
    EXPECT_EQ(all.substr(before + 1, lastReturn - before - 1).find_first_not_of(' '), std::string::npos)
        << "the line ends erased";
}

TEST_F(ProgressTest, VerbosePrintsEachPhaseAndTheTotalEvenWithoutATerminal) {
    Progress::Configure(Verbosity::Verbose, false, 0.0, fds_[1]);
    Progress::Phase("reading");
    Progress::Phase("deforming");
    Progress::Finish();
    std::string all = Read(std::chrono::milliseconds(0));
    // regex_match has to cover the whole text, so a redrawn line, a percentage or a repeated phase
    // would fail it, as would times without three decimals.
    EXPECT_TRUE(std::regex_match(all, std::regex("deformhost: reading [0-9]+\\.[0-9]{3} s\n"
                                                 "deformhost: deforming [0-9]+\\.[0-9]{3} s\n"
                                                 "deformhost: total [0-9]+\\.[0-9]{3} s\n")))
        << all;
}

TEST_F(ProgressTest, APhaseBegunAgainIsPrintedOnceWithItsTimesAdded) {
    Progress::Configure(Verbosity::Verbose, false, 0.0, fds_[1]);
    Progress::Phase("reading");
    Progress::GroupPhases();
    for (int object = 0; object < 2; ++object) {
        Progress::Phase("deforming");
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        Progress::Phase("normals");
    }
    // Inside the group only "reading" may have been printed. "deforming" and "normals" are held
    // back because either may begin again with the next object.
    const std::string early = Read(std::chrono::milliseconds(100));
    EXPECT_TRUE(std::regex_match(early, std::regex("deformhost: reading [0-9]+\\.[0-9]{3} s\n")))
        << "what began before the group is printed as it ends: " << early;
    Progress::EndGroup();
    Progress::Phase("writing");
    Progress::Finish();
    // The text is cumulative, so the line already read early is matched here again as the first
    // one.
    std::string all = Read(std::chrono::milliseconds(0));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(all, m,
                                 std::regex("deformhost: reading [0-9]+\\.[0-9]{3} s\n"
                                            "deformhost: deforming ([0-9]+\\.[0-9]{3}) s\n"
                                            "deformhost: normals [0-9]+\\.[0-9]{3} s\n"
                                            "deformhost: writing [0-9]+\\.[0-9]{3} s\n"
                                            "deformhost: total [0-9]+\\.[0-9]{3} s\n")))
        << all;
    // Two sleeps of at least 60 ms make 0.12 s. A reporter that kept just the last of the two
    // times would show about half of that.
    EXPECT_GE(std::stod(m[1]), 0.12) << "both times of deforming: " << all;
}
