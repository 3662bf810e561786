// libFuzzer target for the state file's reader: every input is read as a state file; what reads is
// written back and must read again as the same state, as a restart after a save would.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/persistenz/persistenz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tallyboard::persistenz;
    auto state = Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!state) return 0;
    auto again = Unmarshal(Marshal(*state));
    if (!again || !(*again == *state)) __builtin_trap();
    return 0;
}
