// Stands in for the C library's ioctl in the test binary: EVIOCGRAB, which only an event
// device answers, is recorded and succeeds; every other request goes to the kernel.
#include <stdarg.h>
#include <sys/syscall.h>

#include <mutex>

#include "tests/usb/usb_testing.hpp"

namespace tallyboard::usb::testing {
namespace {
std::mutex grabsMu;
std::vector<Grab> grabs;
}  // namespace

std::vector<Grab> TakeGrabs() {
    std::lock_guard lock(grabsMu);
    return std::exchange(grabs, {});
}

}  // namespace tallyboard::usb::testing

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (request != EVIOCGRAB) return static_cast<int>(::syscall(SYS_ioctl, fd, request, arg));
    namespace t = tallyboard::usb::testing;
    std::error_code ec;
    std::string node = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    std::lock_guard lock(t::grabsMu);
    t::grabs.push_back({node, static_cast<int>(reinterpret_cast<intptr_t>(arg))});
    return 0;
}
