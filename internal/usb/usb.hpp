// Keyboard input: a numeric keypad or else the first keyboard, its key presses, and the
// loop that turns the key codes of the table into scoreboard changes. Key presses are read from Linux input event
// devices; elsewhere opening fails with a fixed message (usb_other.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.hpp"
#include "internal/logik/owner.hpp"

namespace tallyboard::usb {

// One key press as the device reported it.
struct Key {
    uint16_t Code = 0;
    std::string Type;  // the event kind, "EV_KEY"
};

class Keyboard;

// Finds and opens the first numeric keypad among the input event devices, taking it
// exclusively where it can; without one, the first keyboard, shared with the console, in
// whose place ReadKey takes a keypad that is plugged in later.
Result<std::shared_ptr<Keyboard>> OpenFirstKeyboard();

// A keyboard with no device yet, for when none opened at start: the keyboard loop looks
// for one every 2 seconds and reads the first that appears. Fails where the system has
// no keyboard devices at all.
Result<std::shared_ptr<Keyboard>> NewUnpluggedKeyboard();

// One opened keyboard device. ReadKey runs on one thread; Close may come from any other
// and ends a waiting ReadKey.
class Keyboard {
public:
    ~Keyboard();
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    // Waits for the next key press; releases, auto-repeats and other events are skipped.
    // While a keyboard is read, a keypad that appears takes its place, with its
    // "Keyboard found" line.
    Result<Key> ReadKey();
    // Releases the device; a waiting ReadKey returns an error, and so does every later one.
    Result<void> Close();
    // Name, path, bus and ids of the device, for diagnostics.
    std::string GetDeviceInfo() const;

    bool Closed() const;
    // False until a keyboard made by NewUnpluggedKeyboard is given a device, and once
    // closed. For the reading thread, between reads.
    bool HasDevice() const;
    // Waits until Close or the timeout, whichever comes first; true once closed.
    bool WaitClosed(std::chrono::milliseconds timeout) const;
    // Reads from fresh's device from now on, in place of this one's (which is released),
    // so that Close still reaches the device in use. Does nothing once closed.
    void Adopt(Keyboard&& fresh);

private:
    Keyboard(int fd, int wake, std::string path, std::string info, bool grabbed);
    friend Result<std::shared_ptr<Keyboard>> NewKeyboard(int fd, std::string path, std::string info, bool grabbed);
    friend Result<std::shared_ptr<Keyboard>> OpenFirstKeyboardIn(const std::string& devicesFile,
                                                                 const std::string& devDir);
    // Reads fresh's device from now on, releasing this one's; readMu_ is held.
    void take(Keyboard& fresh);

    mutable std::mutex readMu_;  // held by ReadKey while it waits; guards the fields up to pending_
    int fd_;
    bool grabbed_;  // fd_ holds the device exclusively
    // Where to look for a keypad while fd_ is a keyboard; empty otherwise.
    std::string keypadListing_;
    std::string keypadDir_;
    std::string path_;
    std::string pending_;  // bytes of an event record not yet complete
    const int wake_;       // readable once closed
    std::atomic<bool> closed_{false};
    mutable std::mutex infoMu_;
    std::string info_;
};

// Opens a keyboard again after the one in use was lost.
using OpenFunc = std::function<Result<std::shared_ptr<Keyboard>>()>;

// The keyboard loop: every press of a key with an action changes the scoreboard and logs the
// change in one section of the owner, whose saver then saves it. Never returns.
void KeyboardLoop(Keyboard& kb, logik::Owner& owner);

// The keyboard loop with the way to find a new keyboard given; returns once kb is closed.
// A failed read is logged; the loop then waits for a new device through reopen, trying
// every 2 seconds, and goes on with it.
void RunKeyboardLoop(Keyboard& kb, logik::Owner& owner, const OpenFunc& reopen);

}  // namespace tallyboard::usb
