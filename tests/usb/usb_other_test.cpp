// The form for systems without input event devices, built here from its source so that it
// keeps compiling and keeps its message.
#include <gtest/gtest.h>

#include "internal/usb/usb.hpp"

namespace tallyboard::usb {
namespace {

TEST(OtherSystems, OpeningSaysKeyInputIsLinuxOnly) {
    Result<std::shared_ptr<Keyboard>> kb = OpenFirstKeyboard();
    ASSERT_FALSE(kb.has_value());
    EXPECT_EQ(kb.error().Text(), "usb keyboard input is only supported on Linux");
}

}  // namespace
}  // namespace tallyboard::usb
