// The Linux device side: key presses decoded from input event records, Close from another
// thread, and choosing a keypad, else the first keyboard, from the kernel's listing of
// input devices.
#include <signal.h>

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

// Listings copied in the kernel's form, put together from fixtures; their bitmaps are in
// 64-bit words. keypad.devices is a numeric keypad (event7); laptop.devices and
// desk.devices each hold one full keyboard (event3) among other input devices.
struct DiscoveryCase {
    const char* name;
    std::vector<std::string> listing;  // fixture files, in this order; none: no listing
    std::vector<std::string> missing;  // event nodes absent from the device directory
    const char* opened;                // the node expected to be read, or null
    bool grabbed;                      // whether it is taken exclusively
    const char* text;                  // its GetDeviceInfo, or the error; DEV and LIST stand for the paths
};
void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kLaptop = "\"AT Translated Set 2 keyboard\" at DEV/event3 (Bus=0011 Vendor=0001 Product=0001 Version=ab41)";
constexpr const char* kCherry = "\"Cherry USB Keyboard\" at DEV/event3 (Bus=0003 Vendor=046a Product=0011 Version=0111)";
constexpr const char* kKeypad = "\"SIGMACHIP USB Keypad\" at DEV/event7 (Bus=0003 Vendor=1c4f Product=0043 Version=0110)";

const DiscoveryCase kDiscoveryCases[] = {
    {"LaptopKeyboardAlone", {"laptop.devices"}, {}, "event3", false, kLaptop},
    {"UsbKeyboardAloneNotItsMediaKeys", {"desk.devices"}, {}, "event3", false, kCherry},
    {"KeypadAlone", {"keypad.devices"}, {}, "event7", true, kKeypad},
    {"KeypadAfterLaptopKeyboard", {"laptop.devices", "keypad.devices"}, {}, "event7", true, kKeypad},
    {"KeypadBeforeLaptopKeyboard", {"keypad.devices", "laptop.devices"}, {}, "event7", true, kKeypad},
    {"KeypadBesideUsbKeyboard", {"desk.devices", "keypad.devices"}, {}, "event7", true, kKeypad},
    {"KeyboardWhenKeypadCannotOpen", {"desk.devices", "keypad.devices"}, {"event7"}, "event3", false, kCherry},
    {"NoneOpens", {"desk.devices", "keypad.devices"}, {"event3", "event7"}, nullptr, false,
     "no keyboard could be opened: open DEV/event7: No such file or directory; "
     "open DEV/event3: No such file or directory"},
    {"NoKeyboardListed", {"headless.devices"}, {}, nullptr, false,
     "no keyboard among the 2 input devices listed in LIST"},
    {"NoListing", {}, {}, nullptr, false, "failed to list input devices: open LIST: No such file or directory"},
};

class Discovery : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(Discovery, PrefersKeypadAndGrabsOnlyIt) {
    if (sizeof(long) != 8) GTEST_SKIP() << "fixtures hold 64-bit words";
    const DiscoveryCase& c = GetParam();
    testing::DeviceDir dev(c.missing);
    if (!c.listing.empty()) dev.List(c.listing);
    std::string want = replaceAll(replaceAll(c.text, "DEV", dev.Path()), "LIST", dev.Listing());
    testing::TakeGrabs();

    Result<std::shared_ptr<Keyboard>> kb = OpenFirstKeyboardIn(dev.Listing(), dev.Path());
    if (c.opened == nullptr) {
        ASSERT_FALSE(kb.has_value());
        EXPECT_EQ(kb.error().Text(), want);
        EXPECT_TRUE(testing::TakeGrabs().empty());
        return;
    }
    ASSERT_TRUE(kb.has_value()) << kb.error().Text();
    EXPECT_EQ((*kb)->GetDeviceInfo(), want);
    std::string node = dev.Node(c.opened);
    using Grabs = std::vector<testing::Grab>;
    EXPECT_EQ(testing::TakeGrabs(), (c.grabbed ? Grabs{{node, 1}} : Grabs{}));
    // The keyboard reads the node it names.
    testing::Feed feed(::open(node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    feed.Event(EV_KEY, 78, 1);
    Result<Key> key = (*kb)->ReadKey();
    ASSERT_TRUE(key.has_value()) << key.error().Text();
    EXPECT_EQ(key->Code, 78);
    // Shutdown lets go of the grab before the node is closed.
    ASSERT_TRUE((*kb)->Close().has_value());
    EXPECT_EQ(testing::TakeGrabs(), (c.grabbed ? Grabs{{node, 0}} : Grabs{}));
}

INSTANTIATE_TEST_SUITE_P(Listings, Discovery, ::testing::ValuesIn(kDiscoveryCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tallyboard::usb
