// The key-code table: the codes that drive the scoreboard and what each does. The first
// four are the table's own; a numeric keypad reports its "/" and "-" as KEY_KPSLASH and
// KEY_KPMINUS, which act as well. These names are also macros of
// <linux/input-event-codes.h>, some with other values, so this header and that one never
// meet in one file.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tallyboard::usb {

// What a key does: "red", "green", "next" or "reset".
using Action = std::string_view;
inline constexpr Action ActionRed = "red";
inline constexpr Action ActionGreen = "green";
inline constexpr Action ActionNext = "next";
inline constexpr Action ActionReset = "reset";

inline constexpr uint16_t KEY_SLASH = 1;
inline constexpr uint16_t KEY_ASTERISK = 55;
inline constexpr uint16_t KEY_PLUS = 78;
inline constexpr uint16_t KEY_MINUS = 12;
inline constexpr uint16_t KEY_KPSLASH = 98;
inline constexpr uint16_t KEY_KPMINUS = 74;

// The action of a key code; none for a code outside the table.
std::optional<Action> ScanToAction(uint16_t code);

}  // namespace tallyboard::usb
