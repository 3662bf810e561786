// The state file: the scoreboard carried across restarts in data/state.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/httpapi/save_func.hpp"
#include "internal/logik/logik.hpp"

namespace tallyboard::persistenz {

// The persisted record; its fields match the scoreboard's one for one.
struct State {
    int64_t CurrentRound = 0;
    std::optional<std::vector<logik::Round>> Rounds;
    int64_t RedScore = 0;
    int64_t GreenScore = 0;
    bool operator==(const State&) const = default;
};

class Manager {
public:
    // No state and no error when the file does not exist yet.
    Result<std::optional<State>> Load() const;
    // Replaces the file atomically and durably: a crash leaves the old or the new file, whole.
    Result<void> Save(const State& state) const;

    const std::string& StateFile() const { return stateFile; }

private:
    friend Result<Manager> NewManager(const std::string& dataDir);
    std::string stateFile;
    mode_t newFileMode = 0644;  // 0644 less the process's file-creation mask
};

// Creates the data directory with its parents (0755) and names the state file inside it.
Result<Manager> NewManager(const std::string& dataDir);

logik::Scoreboard StateToLogik(const State& state);
State LogikToState(const logik::Scoreboard& sb);

// The file's text as written: indented by two spaces, no line feed after the last brace.
std::string Marshal(const State& state);
// Reads a file's text into a State, or says why it cannot.
Result<State> Unmarshal(std::string_view text);

// The save hook: converts the scoreboard and saves it through the manager.
httpapi::SaveFunc NewSaveHook(const Manager& manager);

}  // namespace tallyboard::persistenz
