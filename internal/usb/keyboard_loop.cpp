// The keyboard loop: key presses become scoreboard changes, each logged and saved. Changes
// made here are not pushed to live pages; they see them at their next poll.
#include <optional>
#include <string>
#include <thread>

#include "internal/base/log.hpp"
#include "internal/usb/scancodes.hpp"
#include "internal/usb/usb.hpp"

namespace tallyboard::usb {

namespace {

constexpr std::chrono::seconds kReopenInterval{2};

std::string points(const logik::Scoreboard& sb) {
    return "(score: " + std::to_string(sb.RedScore) + ":" + std::to_string(sb.GreenScore) + ")";
}

// Applies the action and returns its log line, read after the change.
std::string apply(Action action, logik::Scoreboard& sb) {
    if (action == ActionRed) {
        sb.Score(logik::Rot);
        return "Red +1 " + points(sb);
    }
    if (action == ActionGreen) {
        sb.Score(logik::Gruen);
        return "Green +1 " + points(sb);
    }
    if (action == ActionNext) {
        sb.NextRound();
        return "Next round " + std::to_string(sb.CurrentRound);
    }
    sb.Reset();
    return "Reset";
}

// The change and its log line form one section, so no other change comes between; the owner's
// saver saves it, and nothing waits for that.
void handleKey(const Key& key, logik::Owner& owner) {
    std::optional<Action> action = ScanToAction(key.Code);
    if (!action) return;
    owner.Change([&](logik::Scoreboard& sb) { Log("input", apply(*action, sb)); }, nullptr, *action == ActionReset);
}

// Without a device: tries reopen every interval, silently, until a keyboard opens (true)
// or kb is closed (false). A device that keeps failing thus costs one attempt per interval
// instead of a busy loop.
bool replaceKeyboard(Keyboard& kb, const OpenFunc& reopen) {
    while (!kb.WaitClosed(kReopenInterval)) {
        Result<std::shared_ptr<Keyboard>> fresh = reopen();
        if (!fresh) continue;
        kb.Adopt(std::move(**fresh));
        Log("usb", "Keyboard found: " + kb.GetDeviceInfo());
        return true;
    }
    return false;
}

}  // namespace

void RunKeyboardLoop(Keyboard& kb, logik::Owner& owner, const OpenFunc& reopen) {
    for (;;) {
        // None opened at start, and start-up has said so: the first keyboard plugged in is taken.
        if (!kb.HasDevice() && !replaceKeyboard(kb, reopen)) return;
        Result<Key> key = kb.ReadKey();
        if (key) {
            handleKey(*key, owner);
            continue;
        }
        Log("usb", "Read error: " + key.error().Text());
        if (kb.Closed()) return;
        Log("usb", "Keyboard lost; trying to open a keyboard every 2 seconds");
        if (!replaceKeyboard(kb, reopen)) return;
    }
}

void KeyboardLoop(Keyboard& kb, logik::Owner& owner) {
    RunKeyboardLoop(kb, owner, OpenFirstKeyboard);
    // Closed at shutdown, while the process ends: wait for that without using the CPU.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace tallyboard::usb
