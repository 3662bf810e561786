// Keyboard input on Linux: a numeric keypad, else the first keyboard, in the kernel's list
// of input devices, read through its event device node. Reading works on any descriptor
// carrying input_event records, so a pipe stands in for a device in tests.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/log.hpp"
#include "internal/usb/evdev.hpp"

namespace tallyboard::usb {

namespace {

// How often a keypad is looked for while a keyboard is read.
constexpr std::chrono::milliseconds kKeypadLookInterval{2000};

// A capability bitmap as the kernel lists it: words of its own long, highest first.
// A native build shares the kernel's word width.
class Bits {
public:
    Bits() = default;
    explicit Bits(std::string_view words) {
        std::istringstream in{std::string(words)};
        std::string word;
        while (in >> word) words_.insert(words_.begin(), std::strtoul(word.c_str(), nullptr, 16));
    }
    bool Has(unsigned bit) const {
        unsigned i = bit / kWordBits;
        return i < words_.size() && ((words_[i] >> (bit % kWordBits)) & 1) != 0;
    }

private:
    static constexpr unsigned kWordBits = sizeof(unsigned long) * CHAR_BIT;
    std::vector<unsigned long> words_;  // lowest first
};

// One device block of the listing.
struct Listed {
    std::string name;
    std::string ids;    // "Bus=0003 Vendor=046d Product=c31c Version=0110"
    std::string event;  // the handler that names its node, "event3"
    Bits ev;
    Bits key;
};

std::vector<Listed> parseListing(const std::string& text) {
    std::vector<Listed> devices;
    std::istringstream in(text);
    std::string line;
    bool inBlock = false;
    while (std::getline(in, line)) {
        if (line.empty()) {
            inBlock = false;
            continue;
        }
        if (!inBlock) devices.emplace_back();
        inBlock = true;
        Listed& d = devices.back();
        std::string_view v(line);
        auto field = [&](std::string_view prefix) {
            if (!v.starts_with(prefix)) return false;
            v.remove_prefix(prefix.size());
            return true;
        };
        if (field("I: ")) {
            d.ids = v;
        } else if (field("N: Name=\"")) {
            d.name = v.substr(0, v.rfind('"'));
        } else if (field("H: Handlers=")) {
            std::istringstream handlers{std::string(v)};
            std::string h;
            while (handlers >> h)
                if (h.starts_with("event")) d.event = h;
        } else if (field("B: EV=")) {
            d.ev = Bits(v);
        } else if (field("B: KEY=")) {
            d.key = Bits(v);
        }
    }
    return devices;
}

bool hasAll(const Bits& bits, std::initializer_list<unsigned> codes) {
    for (unsigned c : codes)
        if (!bits.Has(c)) return false;
    return true;
}

bool hasLetter(const Bits& bits) {
    // The three letter rows, each a run of codes.
    static constexpr std::pair<unsigned, unsigned> kRows[] = {{KEY_Q, KEY_P}, {KEY_A, KEY_L}, {KEY_Z, KEY_M}};
    for (auto [first, last] : kRows)
        for (unsigned c = first; c <= last; c++)
            if (bits.Has(c)) return true;
    return false;
}

enum class Kind { None, Keyboard, Keypad };

// A numeric keypad has the ten keypad digits and no letter key; an ordinary keyboard has
// every code from Esc through the letter rows below 32 (the rule udev uses), and most have
// the keypad digits too. Power buttons, media-key interfaces and mice are neither.
Kind kindOf(const Listed& d) {
    if (d.event.empty() || !d.ev.Has(EV_KEY)) return Kind::None;
    bool digits = hasAll(d.key, {KEY_KP0, KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP4, KEY_KP5, KEY_KP6, KEY_KP7, KEY_KP8,
                                 KEY_KP9});
    if (digits && !hasLetter(d.key)) return Kind::Keypad;
    bool keyboard = true;
    for (unsigned c = KEY_ESC; c < 32; c++) keyboard = keyboard && d.key.Has(c);
    return keyboard || digits ? Kind::Keyboard : Kind::None;
}

// Lets go of a device: its grab, where it holds one, then the descriptor.
int release(int fd, bool grabbed) {
    if (grabbed) ::ioctl(fd, EVIOCGRAB, 0);
    return ::close(fd);
}

Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::System("open " + path, errno));
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = errno;
            ::close(fd);
            if (n < 0) return Fail(Error::System("read " + path, err));
            return text;
        }
        text.append(buf, static_cast<size_t>(n));
    }
}

struct Failures {
    std::string tried;  // "open PATH: reason; ..."
    Error last{""};
};

// Opens the first listed device of the kind, or returns null and adds each failure.
std::shared_ptr<Keyboard> openFirst(const std::vector<Listed>& devices, Kind kind, const std::string& devDir,
                                    Failures& failed) {
    for (const Listed& d : devices) {
        if (kindOf(d) != kind) continue;
        std::string path = devDir + "/" + d.event;
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            failed.last = Error::System("open " + path, errno);
            failed.tried += (failed.tried.empty() ? "" : "; ") + failed.last.Text();
            continue;
        }
        // A keypad's keys are meant for the scoreboard alone, so it is taken exclusively and
        // its presses no longer type into the console or desktop. A keyboard is never
        // grabbed: it stays the machine's own. A keypad that cannot be grabbed is read all
        // the same.
        bool grabbed = kind == Kind::Keypad && ::ioctl(fd, EVIOCGRAB, 1) == 0;
        Result<std::shared_ptr<Keyboard>> kb =
            NewKeyboard(fd, path, "\"" + d.name + "\" at " + path + " (" + d.ids + ")", grabbed);
        if (kb) return *kb;
        failed.last = kb.error();
        failed.tried += (failed.tried.empty() ? "" : "; ") + failed.last.Text();
    }
    return nullptr;
}

// The first keypad in the listing that opens, or null.
std::shared_ptr<Keyboard> openKeypadIn(const std::string& devicesFile, const std::string& devDir) {
    Result<std::string> listing = readFile(devicesFile);
    if (!listing) return nullptr;
    Failures ignored;
    return openFirst(parseListing(*listing), Kind::Keypad, devDir, ignored);
}

}  // namespace

Result<std::shared_ptr<Keyboard>> NewKeyboard(int fd, std::string path, std::string info, bool grabbed) {
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        Error err = Error::System("eventfd", errno);
        if (fd >= 0) release(fd, grabbed);
        return Fail(err);
    }
    return std::shared_ptr<Keyboard>(new Keyboard(fd, wake, std::move(path), std::move(info), grabbed));
}

Result<std::shared_ptr<Keyboard>> NewUnpluggedKeyboard() { return NewKeyboard(-1, "", "", false); }

Result<std::shared_ptr<Keyboard>> OpenFirstKeyboardIn(const std::string& devicesFile, const std::string& devDir) {
    Result<std::string> listing = readFile(devicesFile);
    if (!listing) return Fail(Error::Wrap("failed to list input devices", listing.error()));
    std::vector<Listed> devices = parseListing(*listing);
    // Keypads come before keyboards, so that the console keyboard is taken only when no
    // keypad is there. The error names each one that failed.
    Failures failed;
    if (std::shared_ptr<Keyboard> kb = openFirst(devices, Kind::Keypad, devDir, failed)) return kb;
    if (std::shared_ptr<Keyboard> kb = openFirst(devices, Kind::Keyboard, devDir, failed)) {
        // A keypad plugged in later still takes the keyboard's place.
        kb->keypadListing_ = devicesFile;
        kb->keypadDir_ = devDir;
        return kb;
    }
    if (!failed.tried.empty()) return Fail(Error("no keyboard could be opened: " + failed.tried, failed.last.Code()));
    return Fail(Error("no keyboard among the " + std::to_string(devices.size()) + " input devices listed in " +
                      devicesFile));
}

Result<std::shared_ptr<Keyboard>> OpenFirstKeyboard() {
    return OpenFirstKeyboardIn("/proc/bus/input/devices", "/dev/input");
}

Keyboard::Keyboard(int fd, int wake, std::string path, std::string info, bool grabbed)
    : fd_(fd), grabbed_(grabbed), path_(std::move(path)), wake_(wake), info_(std::move(info)) {}

Keyboard::~Keyboard() {
    if (fd_ >= 0) release(fd_, grabbed_);
    ::close(wake_);
}

Result<Key> Keyboard::ReadKey() {
    std::lock_guard lock(readMu_);
    for (;;) {
        if (closed_) return Fail(Error("read " + path_ + ": keyboard closed"));
        // Decode what is buffered; a pipe may hand over part of a record.
        while (pending_.size() >= sizeof(input_event)) {
            input_event ev;
            std::memcpy(&ev, pending_.data(), sizeof ev);
            pending_.erase(0, sizeof ev);
            if (ev.type == EV_KEY && ev.value == 1) return Key{ev.code, "EV_KEY"};
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        bool looking = !keypadListing_.empty();
        int ready = ::poll(fds, 2, looking ? static_cast<int>(kKeypadLookInterval.count()) : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Fail(Error::System("poll " + path_, errno));
        }
        if (ready == 0) {
            // Reading a keyboard and no key for a while: a keypad plugged in meanwhile takes
            // its place, so that the console keyboard stays the machine's own.
            if (std::shared_ptr<Keyboard> keypad = openKeypadIn(keypadListing_, keypadDir_)) {
                take(*keypad);
                Log("usb", "Keyboard found: " + GetDeviceInfo());
            }
            continue;
        }
        if (fds[1].revents != 0) continue;
        char buf[64 * sizeof(input_event)];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Fail(Error::System("read " + path_, errno));
        }
        if (n == 0) return Fail(Error("read " + path_ + ": device gone"));
        pending_.append(buf, static_cast<size_t>(n));
    }
}

Result<void> Keyboard::Close() {
    if (closed_.exchange(true)) return {};
    uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) return Fail(Error::System("wake keyboard reader", errno));
    // A waiting ReadKey has woken and lets go of the descriptor.
    std::lock_guard lock(readMu_);
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && release(fd, grabbed_) != 0) return Fail(Error::System("close " + path_, errno));
    return {};
}

std::string Keyboard::GetDeviceInfo() const {
    std::lock_guard lock(infoMu_);
    return info_;
}

bool Keyboard::Closed() const { return closed_; }

bool Keyboard::HasDevice() const {
    std::lock_guard lock(readMu_);
    return fd_ >= 0;
}

bool Keyboard::WaitClosed(std::chrono::milliseconds timeout) const {
    pollfd fd = {wake_, POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(timeout.count()));
    return closed_;
}

void Keyboard::Adopt(Keyboard&& fresh) {
    std::lock_guard lock(readMu_);
    if (!closed_) take(fresh);
}

void Keyboard::take(Keyboard& fresh) {
    if (fd_ >= 0) release(fd_, grabbed_);
    fd_ = std::exchange(fresh.fd_, -1);
    grabbed_ = fresh.grabbed_;
    path_ = std::move(fresh.path_);
    keypadListing_ = std::move(fresh.keypadListing_);
    keypadDir_ = std::move(fresh.keypadDir_);
    pending_.clear();
    std::lock_guard lock(infoMu_);
    info_ = std::move(fresh.info_);
}

}  // namespace tallyboard::usb
