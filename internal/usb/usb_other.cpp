// Keyboard input on systems without input event devices: there is no keyboard to open.
#include "internal/usb/usb.hpp"

namespace tallyboard::usb {

namespace {
Error unsupported() { return Error("usb keyboard input is only supported on Linux"); }
}  // namespace

Result<std::shared_ptr<Keyboard>> OpenFirstKeyboard() { return Fail(unsupported()); }
Result<std::shared_ptr<Keyboard>> NewUnpluggedKeyboard() { return Fail(unsupported()); }

Keyboard::~Keyboard() = default;
Result<Key> Keyboard::ReadKey() { return Fail(unsupported()); }
Result<void> Keyboard::Close() { return {}; }
std::string Keyboard::GetDeviceInfo() const { return ""; }
bool Keyboard::Closed() const { return true; }
bool Keyboard::HasDevice() const { return false; }
bool Keyboard::WaitClosed(std::chrono::milliseconds) const { return true; }
void Keyboard::Adopt(Keyboard&&) {}

}  // namespace tallyboard::usb
