/*
 * Tests the state file that a persistenz Manager keeps in a data directory. Each StateFile test
 * works in its own temporary directory through a Manager from NewManager. Save writes a State as
 * indented JSON. Load reads it back as an optional, empty when the file is missing, or as an error
 * whose text tells reading from parsing failures. The tests pin the exact output, the lenient
 * reading rules, that failed loads leave the file alone, that saves keep permissions and links and
 * leave no temporary files, and that one Manager and its copies hold a directory at a time;
 * NewSaveHook is checked as the bridge from logik scoreboards.
 */
#include "internal/persistenz/persistenz.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace tallyboard;
using namespace tallyboard::persistenz;
namespace fs = std::filesystem;

namespace {

// A fresh data directory per test, removed afterwards.
class StateFile : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp creates a unique directory and rewrites the XXXXXX in tmpl with its name.
        char tmpl[] = "/tmp/tb-persist-XXXXXX";
        dir = ::mkdtemp(tmpl);
        file = dir + "/state.json";
    }
    void TearDown() override {
        ::chmod(dir.c_str(), 0755);
        fs::remove_all(dir);
    }
    // Binary mode writes the text byte for byte, which the parse-error test needs when it compares
    // the file afterwards.
    void write(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
    std::string read() {
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Each call makes a new Manager. A temporary one used as manager().Load() is destroyed at the
    // end of that statement and gives up the directory, so the loops below can call this again.
    Manager manager() { return *NewManager(dir); }

    std::string dir, file;
};

// Exact text for a new scoreboard: two-space indent, an empty rounds list rather than null, and no
// newline at the end.
const char* freshFile = "{\n  \"current_round\": 1,\n  \"rounds\": [],\n  \"red_score\": 0,\n  \"green_score\": 0\n}";

}  // namespace

TEST_F(StateFile, WritesTheExactIndentedFormat) {
    Manager m = manager();
    // A new scoreboard converts to round 1 with no rounds and both scores 0, as the expected text
    // shows.
    ASSERT_TRUE(m.Save(LogikToState(logik::NewScoreboard())));
    EXPECT_EQ(read(), freshFile);

    // Fields in the file's order: current round, rounds, red score, green score. Each round's two
    // numbers are written as Red and Green.
    logik::Scoreboard sb{3, std::vector<logik::Round>{{5, 3}, {2, 4}}, 1, 0};
    ASSERT_TRUE(m.Save(LogikToState(sb)));
    EXPECT_EQ(read(),
              "{\n  \"current_round\": 3,\n  \"rounds\": [\n    {\n      \"Red\": 5,\n      \"Green\": 3\n    },\n"
              "    {\n      \"Red\": 2,\n      \"Green\": 4\n    }\n  ],\n  \"red_score\": 1,\n  \"green_score\": 0\n}");

    // Absent rounds are written as null, and the 64-bit extremes are written in full.
    ASSERT_TRUE(m.Save(State{-1, std::nullopt, INT64_MIN, INT64_MAX}));
    EXPECT_EQ(read(), "{\n  \"current_round\": -1,\n  \"rounds\": null,\n  \"red_score\": -9223372036854775808,\n"
                      "  \"green_score\": 9223372036854775807\n}");
}

TEST_F(StateFile, SaveThenLoadRoundTrips) {
    Manager m = manager();
    logik::Scoreboard sb{4, std::vector<logik::Round>{{1, 2}, {0, 0}, {7, 3}}, 2, 5};
    ASSERT_TRUE(m.Save(LogikToState(sb)));
    auto loaded = m.Load();
    ASSERT_TRUE(loaded && *loaded);
    // Comparing after StateToLogik shows the conversion back restores this board exactly.
    EXPECT_EQ(StateToLogik(**loaded), sb);
}

TEST_F(StateFile, MissingFileIsNoStateAndNothingIsWritten) {
    auto loaded = manager().Load();
    ASSERT_TRUE(loaded);
    // A missing file is not an error: Load gives an empty optional and creates no file.
    EXPECT_FALSE(loaded->has_value());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(StateFile, ReadingRules) {
    struct Case {
        std::string text;
        State want;
    };
    using R = std::vector<logik::Round>;
    // "null" or a blank-padded {} gives all zeros and no rounds. Keys match regardless of letter
    // case, and unknown keys of any kind are skipped. A null round reads as 0–0 and a missing
    // round key as 0; a null integer reads as 0. A repeated key keeps its last value, 5 here. An
    // empty rounds list stays distinct from null.
    const Case cases[] = {
        {"null", State{0, std::nullopt, 0, 0}},
        {" \n\t{}\r\n ", State{0, std::nullopt, 0, 0}},
        {R"({"current_round":3,"rounds":null,"red_score":1,"green_score":2})", State{3, std::nullopt, 1, 2}},
        {R"({"current_Round":3,"ROUNDS":[],"Red_Score":1})", State{3, R{}, 1, 0}},
        {R"({"current_round":2,"extra":{"a":[1,2.5,"x",true]},"rounds":[{"red":4,"green":1}]})", State{2, R{{4, 1}}, 0, 0}},
        {R"({"rounds":[null,{"Red":3},{"Green":2,"Other":"x"}]})", State{0, R{{0, 0}, {3, 0}, {0, 2}}, 0, 0}},
        {R"({"current_round":null,"red_score":-4})", State{0, std::nullopt, -4, 0}},
        {R"({"current_round":1,"current_round":5})", State{5, std::nullopt, 0, 0}},
        {R"({"red_score":9223372036854775807,"green_score":-9223372036854775808})",
         State{0, std::nullopt, INT64_MAX, INT64_MIN}},
        {R"({"current_round":-0})", State{0, std::nullopt, 0, 0}},
    };
    for (const auto& c : cases) {
        write(c.text);
        auto loaded = manager().Load();
        // On failure the error text is printed with the input.
        ASSERT_TRUE(loaded) << c.text << ": " << loaded.error().Text();
        ASSERT_TRUE(loaded->has_value()) << c.text;
        EXPECT_EQ(**loaded, c.want) << c.text;
    }
}

TEST_F(StateFile, ParseErrorsStopTheLoadAndLeaveTheFile) {
    // Refused: empty or blank text, any non-integer where an integer is read, integers past the
    // 64-bit range, rounds that are not a list of objects, a top level other than an object or
    // null, trailing text, a byte-order mark, and numbers beyond a double's range anywhere.
    const std::string bad[] = {
        "",
        "   ",
        R"({"current_round": 3)",
        R"({"current_round":"3"})",
        R"({"current_round":3.0})",
        R"({"current_round":1e2})",
        R"({"current_round":true})",
        R"({"current_round":[1]})",
        R"({"red_score":9223372036854775808})",
        R"({"green_score":-9223372036854775809})",
        R"({"rounds":{}})",
        R"({"rounds":[1]})",
        R"({"rounds":[{"Red":"1"}]})",
        "[]",
        "3",
        "\"text\"",
        "true",
        "{} {}",
        "{}x",
        "\xEF\xBB\xBF{}",
        R"({"current_round":1,"x":1e400})",  // beyond a double's range, even where nothing reads it
        R"({"rounds":[{"Red":-1e999}]})",
        "[" + std::string(400, '9') + "]",
    };
    for (const auto& text : bad) {
        write(text);
        auto loaded = manager().Load();
        ASSERT_FALSE(loaded) << text;
        EXPECT_TRUE(loaded.error().Text().starts_with("failed to parse state file: ")) << loaded.error().Text();
        // A failed load writes nothing, so the file keeps its text byte for byte.
        EXPECT_EQ(read(), text);
    }
}

// Each fault is named for what it is.
TEST_F(StateFile, ParseErrorTexts) {
    // Texts name the field by its path, either the key or rounds[index].Key, and say whether the
    // value overflowed, had a fraction or exponent, or was the wrong kind. An overflowing double
    // is reported by its text, with no field path.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"x":1e400})", "failed to parse state file: number overflow parsing '1e400'"},
        {R"({"red_score":9223372036854775808})",
         "failed to parse state file: red_score: cannot read an integer beyond 64 bits as a 64-bit integer"},
        {R"({"rounds":[{"Green":-99999999999999999999}]})",
         "failed to parse state file: rounds[0].Green: cannot read an integer beyond 64 bits as a 64-bit integer"},
        {R"({"green_score":2.5})",
         "failed to parse state file: green_score: cannot read a number with a fraction or exponent as a 64-bit integer"},
        {R"({"rounds":[7]})", "failed to parse state file: rounds[0]: cannot read a number as a round object"},
    };
    for (const auto& [text, want] : cases) {
        write(text);
        auto loaded = manager().Load();
        ASSERT_FALSE(loaded) << text;
        EXPECT_EQ(loaded.error().Text(), want);
    }
}

TEST_F(StateFile, UnreadableFileIsAReadError) {
    // A directory where the file should be cannot be read; this is reported as a read error, not
    // as a missing file.
    fs::create_directory(file);
    auto loaded = manager().Load();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().Text().starts_with("failed to read state file: ")) << loaded.error().Text();
}

TEST_F(StateFile, ExtraKeysAreDroppedOnTheNextSave) {
    // The extra note key is read past. State has only the four fields, so the next save writes
    // those alone.
    write(R"({"current_round":2,"rounds":null,"red_score":0,"green_score":1,"note":"x"})");
    Manager m = manager();
    auto loaded = m.Load();
    ASSERT_TRUE(loaded && *loaded);
    ASSERT_TRUE(m.Save(**loaded));
    EXPECT_EQ(read(), "{\n  \"current_round\": 2,\n  \"rounds\": null,\n  \"red_score\": 0,\n  \"green_score\": 1\n}");
}

TEST_F(StateFile, SaveKeepsPermissionsAndLeavesNoTemporaryFiles) {
    Manager m = manager();
    ASSERT_TRUE(m.Save(LogikToState(logik::NewScoreboard())));
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // umask can only be read by setting it; the next line puts the old mask back.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // A newly created file gets 0644 less the umask, so 0644 with a mask of 022.
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

    ::chmod(file.c_str(), 0600);
    ASSERT_TRUE(m.Save(LogikToState(logik::NewScoreboard())));
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // Only state.json remains, so whatever temporary file the save used is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A failed save leaves the scoreboard to the caller; the next good one writes the whole state.
TEST_F(StateFile, RemovedDirectoryFailsSaveUntilItIsBack) {
    Manager m = manager();
    // The directory vanishes under a live Manager; the save fails with a write error, and the
    // Manager stays usable.
    fs::remove_all(dir);
    auto failed = m.Save(LogikToState(logik::NewScoreboard()));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Text().starts_with("failed to write state file: ")) << failed.error().Text();
    fs::create_directory(dir);
    EXPECT_TRUE(m.Save(LogikToState(logik::NewScoreboard())));
    // The next good save writes the whole state, not a partial one.
    EXPECT_EQ(read(), freshFile);
}

// A state file linked onto other storage is written there, and stays a link.
TEST_F(StateFile, LinkedStateFileIsWrittenThrough) {
    fs::create_directory(dir + "/elsewhere");
    std::ofstream(dir + "/elsewhere/real.json") << freshFile;
    // The link target is relative and is resolved from the link's own directory.
    fs::create_symlink("elsewhere/real.json", file);
    Manager m = manager();
    ASSERT_TRUE(m.Save(State{2, std::nullopt, 1, 0}));
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(StateToLogik(**m.Load()), (logik::Scoreboard{2, std::nullopt, 1, 0}));
    // The save went through the link: the link stays, the target holds the new state, and no
    // temporary file is left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/elsewhere"), fs::directory_iterator()), 1);
}

// One server per data directory; what a save cut short left behind is gone at the next start.
TEST_F(StateFile, DataDirectoryIsLockedAndCleanedUp) {
    // The first two leftovers, named like cut-short saves, are removed at the next start. The
    // third, whose suffix has a different shape, is left alone.
    std::ofstream(file + ".tmp-a1B2c3") << "{";
    std::ofstream(dir + "/state-before-reset.json.tmp-zzzzzz") << "{";
    std::ofstream(dir + "/state.json.tmp-keep") << "not ours";
    {
        auto first = NewManager(dir);
        ASSERT_TRUE(first);
        auto second = NewManager(dir);
        ASSERT_FALSE(second);
        // A second Manager fails at once. The tail is the system's text for a lock that is already
        // taken when the attempt does not wait.
        EXPECT_EQ(second.error().Text(), "data directory " + dir + " is in use by another server: lock " + dir +
                                             ": Resource temporarily unavailable");
        // Overwriting first does not free the directory while this copy lives.
        Manager copy = *first;  // a copy holds the lock as well
        first = Fail(Error("gone"));
        EXPECT_FALSE(NewManager(dir));
    }
    // With every copy gone at the end of the scope, the directory can be taken again.
    EXPECT_TRUE(NewManager(dir));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
    // Only the file not matching the leftover pattern survives the first NewManager.
    EXPECT_EQ(left, std::vector<std::string>{"state.json.tmp-keep"});
}

TEST(NewManager, CreatesParentsAndJoinsThePath) {
    char tmpl[] = "/tmp/tb-persist-XXXXXX";
    std::string base = ::mkdtemp(tmpl);
    // A trailing slash and missing parents are accepted, and the parents are created.
    auto m = NewManager(base + "/a/b/");
    ASSERT_TRUE(m);
    EXPECT_TRUE(fs::is_directory(base + "/a/b"));
    EXPECT_EQ(m->StateFile(), base + "/a/b/state.json");
    // A leading "./" is dropped when the state file path is joined.
    EXPECT_EQ(NewManager("./" + base.substr(1) + "/a")->StateFile(), base.substr(1) + "/a/state.json");
    fs::remove_all(base);
}

TEST(NewManager, RefusesFilesAndEmptyPaths) {
    char tmpl[] = "/tmp/tb-persist-XXXXXX";
    std::string base = ::mkdtemp(tmpl);
    std::ofstream(base + "/file") << "x";
    // A path that is a file, a path below a file, and the empty path all fail with the path named
    // in the text.
    for (const std::string& dir : {base + "/file", base + "/file/sub", std::string()}) {
        auto m = NewManager(dir);
        ASSERT_FALSE(m) << dir;
        EXPECT_TRUE(m.error().Text().starts_with("failed to create data directory " + dir + ": ")) << m.error().Text();
    }
    fs::remove_all(base);
}

TEST(SaveHook, ConvertsAndSaves) {
    char tmpl[] = "/tmp/tb-persist-XXXXXX";
    std::string base = ::mkdtemp(tmpl);
    Manager m = *NewManager(base);
    // The hook takes the new scoreboard and a pointer to the one it replaces, null for an ordinary
    // save.
    auto hook = NewSaveHook(m);
    logik::Scoreboard sb{2, std::nullopt, 1, 1};
    ASSERT_TRUE(hook(sb, nullptr));
    EXPECT_EQ(StateToLogik(**m.Load()), sb);
    // Without a replaced scoreboard, no before-reset copy is written.
    EXPECT_FALSE(fs::exists(base + "/state-before-reset.json"));

    // A reset keeps what it replaced beside the state file, in one copy.
    ASSERT_TRUE(hook(logik::NewScoreboard(), &sb));
    EXPECT_EQ(StateToLogik(**m.Load()), logik::NewScoreboard());
    std::ifstream kept(base + "/state-before-reset.json");
    std::stringstream text;
    text << kept.rdbuf();
    // The kept copy holds exactly what Save would write for the old board.
    EXPECT_EQ(text.str(), Marshal(LogikToState(sb)));
    fs::remove_all(base);
}
