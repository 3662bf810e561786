// The log: one line per call on standard error, "[tag] message\n", written in one piece.
#pragma once

#include <string_view>

namespace tallyboard {

void Log(std::string_view tag, std::string_view message);

// Writes the bytes as they are; for the few lines whose form differs (the shutdown line).
void LogRaw(std::string_view bytes);

}  // namespace tallyboard
