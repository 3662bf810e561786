// The key table, as a table: which codes act and which do nothing.
#include <gtest/gtest.h>

#include "internal/usb/scancodes.hpp"

namespace tallyboard::usb {
namespace {

TEST(ScanToAction, KeyTable) {
    struct Case {
        uint16_t code;
        std::optional<Action> action;
    };
    const Case cases[] = {
        // The table's own codes, then a numeric keypad's "/" (KEY_KPSLASH) and "-" (KEY_KPMINUS).
        {1, ActionRed}, {55, ActionGreen}, {78, ActionNext}, {12, ActionReset}, {98, ActionRed}, {74, ActionReset},
        // Reserved, the "1" of the main row, its "/", the keypad's Enter, the largest code.
        {0, std::nullopt}, {2, std::nullopt}, {53, std::nullopt}, {96, std::nullopt}, {65535, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ScanToAction(c.code), c.action) << "code " << c.code;
}

}  // namespace
}  // namespace tallyboard::usb
