// libFuzzer target for the request path: the bytes one client sends on one connection go through
// the connection loop (HTTP parser, cross-origin check, router, handlers) in memory, and the bytes
// written back must be HTTP replies. The first byte sets how many bytes each read takes (0: all),
// so requests also arrive cut at every point.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "internal/httpapi/httpapi.hpp"
#include "internal/logik/owner.hpp"

using namespace tallyboard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static logik::Owner owner{logik::NewScoreboard(), nullptr, httpapi::RenderState};
    static const auto server = [] {
        auto s = httpapi::NewServer(":0", owner);
        s->SetupFrontend();
        return s;
    }();
    if (size == 0) return 0;
    // Each input starts from a fresh scoreboard, so rounds do not pile up over a long run.
    owner.Change([](logik::Scoreboard& sb) { sb = logik::NewScoreboard(); }, nullptr);
    size_t readSize = data[0] == 0 ? std::numeric_limits<size_t>::max() : data[0];
    std::string out = server->ServeBytes({reinterpret_cast<const char*>(data + 1), size - 1}, readSize);
    if (!out.empty() && !out.starts_with("HTTP/1.")) __builtin_trap();  // only replies go back
    return 0;
}
