/*
 * Maps a key code to its scoreboard action through the KEY_ constants in scancodes.hpp, not the
 * kernel header's macros.
 */
#include "internal/usb/scancodes.hpp"

namespace tallyboard::usb {

std::optional<Action> ScanToAction(uint16_t code) {
    switch (code) {
        case KEY_SLASH:
        case KEY_KPSLASH: return ActionRed;
        case KEY_ASTERISK: return ActionGreen;
        case KEY_PLUS: return ActionNext;
        case KEY_MINUS:
        case KEY_KPMINUS: return ActionReset;
    }
    // Any code outside these six cases gives no action, and handleKey then ignores the key press.
    return std::nullopt;
}

}  // namespace tallyboard::usb
