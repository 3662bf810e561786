// Test helpers: a keyboard fed through a pipe, a device directory and listing built from
// fixtures, the grabs the device side made, and standard error caught in a file.
#pragma once

#include <fcntl.h>
#include <linux/input.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/usb/evdev.hpp"

namespace tallyboard::usb::testing {

// The writing side of a device: struct input_event records go into a pipe that a Keyboard reads.
class Feed {
public:
    explicit Feed(int fd) : fd_(fd) {}
    ~Feed() { Unplug(); }
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    void Write(const void* bytes, size_t n) { ASSERT_EQ(::write(fd_, bytes, n), static_cast<ssize_t>(n)); }
    void Event(uint16_t type, uint16_t code, int32_t value) {
        input_event ev{};
        ev.type = type;
        ev.code = code;
        ev.value = value;
        Write(&ev, sizeof ev);
    }
    // A keystroke as a keyboard reports it: scan code, press, sync, release, sync.
    void Keystroke(uint16_t code) {
        Event(EV_MSC, MSC_SCAN, 0x70054);
        Event(EV_KEY, code, 1);
        Event(EV_SYN, SYN_REPORT, 0);
        Event(EV_KEY, code, 0);
        Event(EV_SYN, SYN_REPORT, 0);
    }
    // The device goes away: the reader sees end of input.
    void Unplug() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

struct PipeKeyboard {
    std::shared_ptr<Keyboard> kb;
    std::unique_ptr<Feed> feed;
};

inline PipeKeyboard NewPipeKeyboard(const std::string& path) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Result<std::shared_ptr<Keyboard>> kb = NewKeyboard(fds[0], path, "pipe " + path, false);
    EXPECT_TRUE(kb.has_value());
    return {*kb, std::make_unique<Feed>(fds[1])};
}

// A directory standing in for /dev/input, with FIFOs as event nodes event0 to event9
// (except those named missing), and a listing in it built from fixture files.
class DeviceDir {
public:
    explicit DeviceDir(const std::vector<std::string>& missing = {}) {
        char name[] = "/tmp/tb-usb-dev-XXXXXX";
        EXPECT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
        for (int i = 0; i < 10; i++) {
            std::string node = "event" + std::to_string(i);
            if (std::find(missing.begin(), missing.end(), node) == missing.end()) {
                EXPECT_EQ(::mkfifo(Node(node).c_str(), 0600), 0);
            }
        }
    }
    ~DeviceDir() { std::filesystem::remove_all(dir_); }
    DeviceDir(const DeviceDir&) = delete;
    DeviceDir& operator=(const DeviceDir&) = delete;

    std::string Path() const { return dir_.string(); }
    std::string Node(const std::string& event) const { return (dir_ / event).string(); }
    std::string Listing() const { return (dir_ / "devices").string(); }
    // Makes the listing the fixture files one after another, replacing it in one step as
    // the kernel's list changes at once.
    void List(const std::vector<std::string>& fixtures) const {
        std::string tmp = Listing() + ".tmp";
        {
            std::ofstream out(tmp);
            for (const std::string& f : fixtures) out << std::ifstream(std::string(TB_USB_FIXTURES) + "/" + f).rdbuf();
        }
        std::filesystem::rename(tmp, Listing());
    }

private:
    std::filesystem::path dir_;
};

// One EVIOCGRAB the device side made: the node it named and 1 to grab, 0 to let go.
struct Grab {
    std::string node;
    int value;
    bool operator==(const Grab&) const = default;
};
// The grabs made since the last call, oldest first. Pipes cannot be grabbed, so the test
// binary answers EVIOCGRAB itself (grab_probe.cpp) and passes every other ioctl on.
std::vector<Grab> TakeGrabs();

// Sends standard error to a file for as long as it lives.
class StderrCapture {
public:
    StderrCapture() {
        char name[] = "/tmp/tb-usb-stderr-XXXXXX";
        file_ = ::mkstemp(name);
        ::unlink(name);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(file_, STDERR_FILENO);
    }
    ~StderrCapture() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(file_);
    }

    std::string Text() const {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::pread(file_, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0) text.append(buf, n);
        return text;
    }
    // The lines that start with one of the prefixes, in order.
    std::vector<std::string> Lines(std::initializer_list<std::string_view> prefixes) const {
        std::vector<std::string> lines;
        std::istringstream in(Text());
        for (std::string line; std::getline(in, line);)
            for (std::string_view p : prefixes)
                if (line.starts_with(p)) lines.push_back(line);
        return lines;
    }
    // Waits up to 10 s for a line that starts with prefix.
    bool WaitFor(std::string_view prefix) const {
        for (int i = 0; i < 1000; i++) {
            if (!Lines({prefix}).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    int file_;
    int saved_;
};

}  // namespace tallyboard::usb::testing
