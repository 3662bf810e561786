// The Linux device side: key presses decoded from input event records, Close from another
// thread, and finding the first keyboard in the kernel's listing of input devices.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "tests/usb/usb_testing.hpp"

namespace tallyboard::usb {
namespace {

using testing::NewPipeKeyboard;

TEST(ReadKey, ReturnsEachPressOnce) {
    auto [kb, feed] = NewPipeKeyboard("test pipe");
    feed->Keystroke(1);
    feed->Event(EV_KEY, 30, 2);  // auto-repeat of a held key
    feed->Event(EV_KEY, 30, 0);
    feed->Event(EV_REL, REL_X, 1);
    feed->Event(EV_LED, LED_NUML, 1);
    // A record that arrives in two pieces.
    input_event split{};
    split.type = EV_KEY;
    split.code = 55;
    split.value = 1;
    feed->Write(&split, 10);

    Result<Key> first = kb->ReadKey();
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    EXPECT_EQ(first->Code, 1);
    EXPECT_EQ(first->Type, "EV_KEY");

    feed->Write(reinterpret_cast<const char*>(&split) + 10, sizeof split - 10);
    feed->Event(EV_KEY, 65535, 1);
    for (uint16_t want : {55, 65535}) {
        Result<Key> key = kb->ReadKey();
        ASSERT_TRUE(key.has_value()) << key.error().Text();
        EXPECT_EQ(key->Code, want);
    }

    feed->Event(EV_KEY, 78, 0);
    feed->Unplug();
    Result<Key> gone = kb->ReadKey();
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().Text(), "read test pipe: device gone");
}

TEST(ReadKey, CloseFromAnotherThreadEndsTheWaitAndReleasesTheDevice) {
    ::signal(SIGPIPE, SIG_IGN);
    auto [kb, feed] = NewPipeKeyboard("test pipe");
    auto waiting = std::async(std::launch::async, [&kb] { return kb->ReadKey(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(kb->Close().has_value());

    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    Result<Key> key = waiting.get();
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().Text(), "read test pipe: keyboard closed");
    EXPECT_FALSE(kb->ReadKey().has_value());
    EXPECT_TRUE(kb->Close().has_value());
    // The reading end is gone, so the device side sees no reader.
    input_event ev{};
    EXPECT_EQ(::write(feed->fd(), &ev, sizeof ev), -1);
    EXPECT_EQ(errno, EPIPE);
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

// Listings copied in the kernel's form; their bitmaps are in 64-bit words.
struct DiscoveryCase {
    const char* name;
    const char* listing;               // a file in fixtures/
    std::vector<std::string> missing;  // event nodes absent from the device directory
    const char* opened;                // the node expected to be read, or null
    const char* text;                  // its GetDeviceInfo, or the error; DEV and LIST stand for the paths
};
void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

const DiscoveryCase kDiscoveryCases[] = {
    {"LaptopKeyboardAfterPowerButton", "laptop.devices", {}, "event3",
     "\"AT Translated Set 2 keyboard\" at DEV/event3 (Bus=0011 Vendor=0001 Product=0001 Version=ab41)"},
    {"UsbKeyboardAfterMediaKeys", "desk.devices", {}, "event3",
     "\"Cherry USB Keyboard\" at DEV/event3 (Bus=0003 Vendor=046a Product=0011 Version=0111)"},
    {"KeypadWhenKeyboardCannotOpen", "desk.devices", {"event3"}, "event4",
     "\"SIGMACHIP USB Keypad\" at DEV/event4 (Bus=0003 Vendor=1c4f Product=0043 Version=0110)"},
    {"NoneOpens", "desk.devices", {"event3", "event4"}, nullptr,
     "no keyboard could be opened: open DEV/event3: No such file or directory; "
     "open DEV/event4: No such file or directory"},
    {"NoKeyboardListed", "headless.devices", {}, nullptr, "no keyboard among the 2 input devices listed in LIST"},
    {"NoListing", "absent.devices", {}, nullptr, "failed to list input devices: open LIST: No such file or directory"},
};

class Discovery : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(Discovery, OpensFirstKeyboardThatOpens) {
    if (sizeof(long) != 8) GTEST_SKIP() << "fixtures hold 64-bit words";
    const DiscoveryCase& c = GetParam();
    char dir[] = "/tmp/tb-usb-dev-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::filesystem::path dev = dir;
    std::shared_ptr<void> cleanup(nullptr, [&dev](void*) { std::filesystem::remove_all(dev); });
    for (int i = 0; i < 8; i++) {
        std::string node = "event" + std::to_string(i);
        if (std::find(c.missing.begin(), c.missing.end(), node) == c.missing.end()) {
            ASSERT_EQ(::mkfifo((dev / node).c_str(), 0600), 0);
        }
    }
    std::string listing = std::string(TB_USB_FIXTURES) + "/" + c.listing;
    std::string want = replaceAll(replaceAll(c.text, "DEV", dev.string()), "LIST", listing);

    Result<std::shared_ptr<Keyboard>> kb = OpenFirstKeyboardIn(listing, dev.string());
    if (c.opened == nullptr) {
        ASSERT_FALSE(kb.has_value());
        EXPECT_EQ(kb.error().Text(), want);
    } else {
        ASSERT_TRUE(kb.has_value()) << kb.error().Text();
        EXPECT_EQ((*kb)->GetDeviceInfo(), want);
        // The keyboard reads the node it names.
        testing::Feed feed(::open((dev / c.opened).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        feed.Event(EV_KEY, 78, 1);
        Result<Key> key = (*kb)->ReadKey();
        ASSERT_TRUE(key.has_value()) << key.error().Text();
        EXPECT_EQ(key->Code, 78);
    }
}

INSTANTIATE_TEST_SUITE_P(Listings, Discovery, ::testing::ValuesIn(kDiscoveryCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tallyboard::usb
