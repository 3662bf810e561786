#include "internal/usb/scancodes.hpp"

namespace tallyboard::usb {

std::optional<Action> ScanToAction(uint16_t code) {
    switch (code) {
        case KEY_SLASH: return ActionRed;
        case KEY_ASTERISK: return ActionGreen;
        case KEY_PLUS: return ActionNext;
        case KEY_MINUS: return ActionReset;
    }
    return std::nullopt;
}

}  // namespace tallyboard::usb
