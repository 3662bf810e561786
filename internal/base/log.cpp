/*
 * Writes log output to standard error: Log builds "[tag] message\n" in one buffer and hands it to
 * LogRaw, which retries interrupted writes and carries on after partial ones.
 */
#include "internal/base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tallyboard {

void LogRaw(std::string_view bytes) {
    // One write per line keeps lines from different threads whole.
    while (!bytes.empty()) {
        ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // Any other error, or a write that took no bytes, drops the rest of the bytes.
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void Log(std::string_view tag, std::string_view message) {
    std::string line;
    line.reserve(tag.size() + message.size() + 4);
    line.append("[").append(tag).append("] ").append(message).append("\n");
    LogRaw(line);
}

}  // namespace tallyboard
