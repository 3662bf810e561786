// The scoreboard of a two-team game played in rounds, and its three operations.
// Pure data: no I/O and no locking of its own; see Owner (owner.hpp) for the serialisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyboard::logik {

// A team's name: "rot" (red) or "gruen" (green).
using Team = std::string_view;
inline constexpr Team Rot = "rot";
inline constexpr Team Gruen = "gruen";

// One finished round.
struct Round {
    int64_t Red = 0;
    int64_t Green = 0;
    bool operator==(const Round&) const = default;
};

struct Scoreboard {
    int64_t CurrentRound = 1;
    // Absent only after loading a saved state that had no list.
    std::optional<std::vector<Round>> Rounds = std::vector<Round>{};
    int64_t RedScore = 0;
    int64_t GreenScore = 0;

    void Score(Team team);
    void NextRound();
    void Reset();
    std::string String() const;

    bool operator==(const Scoreboard&) const = default;
};

Scoreboard NewScoreboard();

}  // namespace tallyboard::logik
