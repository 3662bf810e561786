// The Linux side of keyboard input, open to tests: finding a keyboard in a listing of input
// devices, and reading key presses from any descriptor that carries input event records.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.hpp"
#include "internal/usb/usb.hpp"

namespace tallyboard::usb {

// Reads struct input_event records from fd (an event device, or a pipe) and owns it.
// path names it in errors; info is what GetDeviceInfo returns; grabbed says that fd holds
// the device exclusively (EVIOCGRAB), to be let go when it is released.
Result<std::shared_ptr<Keyboard>> NewKeyboard(int fd, std::string path, std::string info, bool grabbed);

// OpenFirstKeyboard over a given listing (the form of /proc/bus/input/devices) and the
// directory that holds its event device nodes.
Result<std::shared_ptr<Keyboard>> OpenFirstKeyboardIn(const std::string& devicesFile, const std::string& devDir);

}  // namespace tallyboard::usb
