// The keyboard loop over pipe-fed keyboards: what each key does, logs and saves; a keypad
// plugged in after start; a device that goes away; Close at shutdown.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <future>
#include <optional>

#include "tests/usb/usb_testing.hpp"

namespace tallyboard::usb {
namespace {

using logik::Round;
using logik::Scoreboard;
using testing::NewPipeKeyboard;
using testing::StderrCapture;

// Records every save of the owner's saver, and the states that resets replaced.
struct SaveRecorder {
    std::vector<Scoreboard> saved, kept;
    logik::SaveFunc Func() {
        return [this](const Scoreboard& sb, const Scoreboard* replaced) -> Result<void> {
            saved.push_back(sb);
            if (replaced) kept.push_back(*replaced);
            return {};
        };
    }
};

Result<std::shared_ptr<Keyboard>> noKeyboard() { return Fail(Error("no keyboard")); }

std::chrono::nanoseconds cpuTime(std::thread& t) {
    clockid_t clock;
    EXPECT_EQ(::pthread_getcpuclockid(t.native_handle(), &clock), 0);
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Closes kb and expects the loop's thread to end promptly.
void closeAndJoin(Keyboard& kb, std::thread& loop) {
    auto joined = std::async(std::launch::async, [&loop] { loop.join(); });
    ASSERT_TRUE(kb.Close().has_value());
    ASSERT_EQ(joined.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "loop still running";
}

Scoreboard board(int64_t round, std::vector<Round> rounds, int64_t red, int64_t green) {
    return {round, std::move(rounds), red, green};
}

struct KeyCase {
    const char* name;
    Scoreboard start;
    std::vector<uint16_t> codes;
    std::vector<std::string> lines;  // from [input]
    Scoreboard end;                  // what the last save wrote, if the keys changed anything
    std::vector<Scoreboard> kept;    // what a reset replaced
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

std::vector<KeyCase> keyCases() {
    return {
    {"ThreeRed", {}, {1, 1, 1},
     {"[input] Red +1 (score: 1:0)", "[input] Red +1 (score: 2:0)", "[input] Red +1 (score: 3:0)"},
     board(1, {}, 3, 0), {}},
    {"GreenAfterRedShowsRedFirst", {}, {1, 55},
     {"[input] Red +1 (score: 1:0)", "[input] Green +1 (score: 1:1)"},
     board(1, {}, 1, 1), {}},
    {"NextClosesRound", board(1, {}, 3, 2), {78},
     {"[input] Next round 2"},
     board(2, {{3, 2}}, 0, 0), {}},
    {"ResetStartsOver", board(3, {{1, 0}, {0, 1}}, 2, 1), {12},
     {"[input] Reset"},
     board(1, {}, 0, 0), {board(3, {{1, 0}, {0, 1}}, 2, 1)}},
    {"KeypadSlashScoresRedAndMinusResets", board(2, {{1, 0}}, 0, 1), {98, 74},
     {"[input] Red +1 (score: 1:1)", "[input] Reset"},
     board(1, {}, 0, 0), {board(2, {{1, 0}}, 1, 1)}},
    {"CodesWithoutActionDoNothing", board(1, {}, 3, 2), {0, 2, 53, 96, 65535}, {}, board(1, {}, 3, 2), {}},
    };
}

class Keys : public ::testing::TestWithParam<KeyCase> {};

// Keys pressed in quick succession may share a save; the last save holds them all.
TEST_P(Keys, ChangeLogAndSave) {
    const KeyCase& c = GetParam();
    StderrCapture log;
    auto [kb, feed] = NewPipeKeyboard("keypad");
    SaveRecorder saves;
    std::optional<logik::Owner> owner(std::in_place, c.start, saves.Func(), nullptr);
    std::thread loop([&, kb = kb] { RunKeyboardLoop(*kb, *owner, noKeyboard); });

    for (uint16_t code : c.codes) feed->Keystroke(code);
    feed->Unplug();  // the loop has taken every key once it reports the loss
    ASSERT_TRUE(log.WaitFor("[usb] Keyboard lost"));
    closeAndJoin(*kb, loop);
    owner.reset();  // its saver has saved everything once it is gone

    EXPECT_EQ(log.Lines({"[input]", "[persist]"}), c.lines);
    if (c.lines.empty()) {
        EXPECT_TRUE(saves.saved.empty());
    } else {
        ASSERT_FALSE(saves.saved.empty());
        EXPECT_EQ(saves.saved.back(), c.end);
    }
    EXPECT_EQ(saves.kept, c.kept);
}

INSTANTIATE_TEST_SUITE_P(Codes, Keys, ::testing::ValuesIn(keyCases()),
                         [](const auto& info) { return info.param.name; });

// An unplugged keypad costs no CPU while it is away, is looked for every 2 seconds without
// a line per attempt, and works again once plugged back in.
TEST(KeyboardLoop, LostDeviceIsLoggedOnceAndReplacedWithoutSpinning) {
    ::signal(SIGPIPE, SIG_IGN);
    StderrCapture log;
    auto [kb, feed] = NewPipeKeyboard("keypad A");
    auto [fresh, freshFeed] = NewPipeKeyboard("keypad B");
    SaveRecorder saves;
    std::optional<logik::Owner> owner(std::in_place, logik::NewScoreboard(), saves.Func(), nullptr);
    std::atomic<int> attempts = 0;
    std::atomic<bool> plugged = false;
    OpenFunc reopen = [&, fresh = fresh]() -> Result<std::shared_ptr<Keyboard>> {
        attempts++;
        if (!plugged) return Fail(Error("no keyboard"));
        return fresh;
    };
    std::thread loop([&, kb = kb] { RunKeyboardLoop(*kb, *owner, reopen); });

    feed->Unplug();
    ASSERT_TRUE(log.WaitFor("[usb] Keyboard lost"));
    // Attempts fall at 2 s and 4 s after the loss; this window holds the first.
    auto cpuBefore = cpuTime(loop);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto cpuSpent = cpuTime(loop) - cpuBefore;
    EXPECT_LT(cpuSpent, std::chrono::milliseconds(50)) << "the loop spins while the device is away";
    EXPECT_EQ(attempts.load(), 1);

    plugged = true;
    ASSERT_TRUE(log.WaitFor("[usb] Keyboard found"));
    EXPECT_EQ(log.Lines({"[usb]"}), (std::vector<std::string>{"[usb] Read error: read keypad A: device gone",
                                                              "[usb] Keyboard lost; trying to open a keyboard every 2 seconds",
                                                              "[usb] Keyboard found: pipe keypad B"}));
    freshFeed->Keystroke(1);
    ASSERT_TRUE(log.WaitFor("[input] Red +1 (score: 1:0)"));

    // Closing the keyboard that was opened at start stops the one in use.
    closeAndJoin(*kb, loop);
    EXPECT_EQ(log.Lines({"[usb]"}).back(), "[usb] Read error: read keypad B: keyboard closed");
    input_event ev{};
    EXPECT_EQ(::write(freshFeed->fd(), &ev, sizeof ev), -1) << "the replacement device is still open";
    owner.reset();
    EXPECT_EQ(saves.saved, std::vector<Scoreboard>{board(1, {}, 1, 0)});
}

// Nothing at start, then a keypad appears in the kernel's list: the loop takes it at its
// next look, with one line, costs no CPU while it waits, and lets go of it at shutdown.
TEST(KeyboardLoop, KeypadPluggedInAfterStartIsTaken) {
    if (sizeof(long) != 8) GTEST_SKIP() << "fixtures hold 64-bit words";
    ::signal(SIGPIPE, SIG_IGN);
    StderrCapture log;
    testing::DeviceDir dev;
    dev.List({"headless.devices"});
    Result<std::shared_ptr<Keyboard>> kb = NewUnpluggedKeyboard();
    ASSERT_TRUE(kb.has_value()) << kb.error().Text();
    EXPECT_FALSE((*kb)->HasDevice());
    SaveRecorder saves;
    std::optional<logik::Owner> owner(std::in_place, logik::NewScoreboard(), saves.Func(), nullptr);
    std::atomic<int> attempts = 0;
    OpenFunc reopen = [&] {
        attempts++;
        return OpenFirstKeyboardIn(dev.Listing(), dev.Path());
    };
    testing::TakeGrabs();
    std::thread loop([&, kb = *kb] { RunKeyboardLoop(*kb, *owner, reopen); });

    // Looks fall at 2 s and 4 s after start; this window holds the first.
    auto cpuBefore = cpuTime(loop);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto cpuSpent = cpuTime(loop) - cpuBefore;
    EXPECT_LT(cpuSpent, std::chrono::milliseconds(50)) << "the loop spins while no keyboard is there";
    EXPECT_EQ(attempts.load(), 1);
    EXPECT_TRUE(log.Lines({"[usb]"}).empty());

    dev.List({"headless.devices", "keypad.devices"});
    ASSERT_TRUE(log.WaitFor("[usb] Keyboard found"));
    std::string node = dev.Node("event7");
    EXPECT_EQ(log.Lines({"[usb]"}),
              std::vector<std::string>{"[usb] Keyboard found: \"SIGMACHIP USB Keypad\" at " + node +
                                       " (Bus=0003 Vendor=1c4f Product=0043 Version=0110)"});
    testing::Feed feed(::open(node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    feed.Keystroke(98);
    ASSERT_TRUE(log.WaitFor("[input] Red +1 (score: 1:0)"));

    closeAndJoin(**kb, loop);
    EXPECT_EQ(testing::TakeGrabs(), (std::vector<testing::Grab>{{node, 1}, {node, 0}}));
    owner.reset();
    EXPECT_EQ(saves.saved, std::vector<Scoreboard>{board(1, {}, 1, 0)});
}

// With only the console keyboard at start, that keyboard is read, and a keypad plugged in
// later takes its place at the next look, the keyboard being let go.
TEST(KeyboardLoop, KeypadPluggedInLaterReplacesKeyboard) {
    if (sizeof(long) != 8) GTEST_SKIP() << "fixtures hold 64-bit words";
    ::signal(SIGPIPE, SIG_IGN);
    StderrCapture log;
    testing::DeviceDir dev;
    dev.List({"laptop.devices"});
    testing::TakeGrabs();
    Result<std::shared_ptr<Keyboard>> kb = OpenFirstKeyboardIn(dev.Listing(), dev.Path());
    ASSERT_TRUE(kb.has_value()) << kb.error().Text();
    SaveRecorder saves;
    std::optional<logik::Owner> owner(std::in_place, logik::NewScoreboard(), saves.Func(), nullptr);
    std::thread loop([&, kb = *kb] { RunKeyboardLoop(*kb, *owner, noKeyboard); });
    testing::Feed keyboard(::open(dev.Node("event3").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    keyboard.Keystroke(1);
    ASSERT_TRUE(log.WaitFor("[input] Red +1 (score: 1:0)"));

    // Looks fall every 2 s without a key; this window holds one.
    auto cpuBefore = cpuTime(loop);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto cpuSpent = cpuTime(loop) - cpuBefore;
    EXPECT_LT(cpuSpent, std::chrono::milliseconds(50)) << "the loop spins while it looks for a keypad";
    EXPECT_TRUE(log.Lines({"[usb]"}).empty());

    dev.List({"laptop.devices", "keypad.devices"});
    ASSERT_TRUE(log.WaitFor("[usb] Keyboard found"));
    std::string node = dev.Node("event7");
    EXPECT_EQ(log.Lines({"[usb]"}),
              std::vector<std::string>{"[usb] Keyboard found: \"SIGMACHIP USB Keypad\" at " + node +
                                       " (Bus=0003 Vendor=1c4f Product=0043 Version=0110)"});
    EXPECT_EQ(testing::TakeGrabs(), (std::vector<testing::Grab>{{node, 1}}));
    input_event ev{};
    EXPECT_EQ(::write(keyboard.fd(), &ev, sizeof ev), -1) << "the keyboard is still read";
    testing::Feed keypad(::open(node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    keypad.Keystroke(74);
    ASSERT_TRUE(log.WaitFor("[input] Reset"));

    closeAndJoin(**kb, loop);
    EXPECT_EQ(testing::TakeGrabs(), (std::vector<testing::Grab>{{node, 0}}));
    owner.reset();
    ASSERT_FALSE(saves.saved.empty());
    EXPECT_EQ(saves.saved.back(), board(1, {}, 0, 0));
    EXPECT_EQ(saves.kept, std::vector<Scoreboard>{board(1, {}, 1, 0)});
}

// Closed at shutdown before any keyboard appeared: the loop ends without a line.
TEST(KeyboardLoop, CloseWhileWaitingForFirstKeyboard) {
    StderrCapture log;
    Result<std::shared_ptr<Keyboard>> kb = NewUnpluggedKeyboard();
    ASSERT_TRUE(kb.has_value()) << kb.error().Text();
    SaveRecorder saves;
    std::optional<logik::Owner> owner(std::in_place, logik::NewScoreboard(), saves.Func(), nullptr);
    std::thread loop([&, kb = *kb] { RunKeyboardLoop(*kb, *owner, noKeyboard); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    closeAndJoin(**kb, loop);
    EXPECT_EQ(log.Text(), "");
}

struct CloseCase {
    const char* name;
    bool unplugFirst;
    std::vector<std::string> usbLines;
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

const CloseCase kCloseCases[] = {
    {"WhileReading", false, {"[usb] Read error: read keypad: keyboard closed"}},
    {"WhileLookingForKeyboard", true,
     {"[usb] Read error: read keypad: device gone", "[usb] Keyboard lost; trying to open a keyboard every 2 seconds"}},
};

class Close : public ::testing::TestWithParam<CloseCase> {};

TEST_P(Close, EndsTheLoopPromptly) {
    const CloseCase& c = GetParam();
    StderrCapture log;
    auto [kb, feed] = NewPipeKeyboard("keypad");
    SaveRecorder saves;
    std::optional<logik::Owner> owner(std::in_place, logik::NewScoreboard(), saves.Func(), nullptr);
    std::thread loop([&, kb = kb] { RunKeyboardLoop(*kb, *owner, noKeyboard); });
    if (c.unplugFirst) {
        feed->Unplug();
        ASSERT_TRUE(log.WaitFor("[usb] Keyboard lost"));
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    closeAndJoin(*kb, loop);
    owner.reset();
    EXPECT_EQ(log.Lines({"[usb]"}), c.usbLines);
    EXPECT_TRUE(saves.saved.empty());
}

INSTANTIATE_TEST_SUITE_P(Loop, Close, ::testing::ValuesIn(kCloseCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tallyboard::usb
