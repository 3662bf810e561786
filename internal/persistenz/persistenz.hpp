// The state file: the scoreboard carried across restarts in data/state.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <memory>

#include "internal/base/error.hpp"
#include "internal/logik/owner.hpp"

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
    // A state file that is a symbolic link is written through to its target.
    Result<void> Save(const State& state) const;
    // Keeps the state that a reset replaces in the one copy beside the state file, the same way.
    Result<void> Keep(const State& replaced) const;

    const std::string& StateFile() const { return stateFile; }
    std::string KeptFile() const;  // "state-before-reset.json" beside the state file

private:
    friend Result<Manager> NewManager(const std::string& dataDir);
    std::string stateFile;
    mode_t newFileMode = 0644;  // 0644 less the process's file-creation mask
    std::shared_ptr<const void> lock;  // the data directory's lock, held while any copy lives
};

// Creates the data directory with its parents (0755), locks it for this process, removes what a
// save cut short left behind, and names the state file inside it.
Result<Manager> NewManager(const std::string& dataDir);

logik::Scoreboard StateToLogik(const State& state);
State LogikToState(const logik::Scoreboard& sb);

// The file's text as written: indented by two spaces, no line feed after the last brace.
std::string Marshal(const State& state);
// Reads a file's text into a State, or says why it cannot.
Result<State> Unmarshal(std::string_view text);

// The save hook: converts the scoreboard and saves it through the manager, keeping first what a
// reset replaced.
logik::SaveFunc NewSaveHook(const Manager& manager);

}  // namespace tallyboard::persistenz
