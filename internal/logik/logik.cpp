/*
 * Implements the scoreboard's operations: scoring adds one point to a team, a round change
 * archives the current score and starts the next round at 0:0, a reset restores a fresh board, and
 * String renders it as text.
 */
#include "internal/logik/logik.hpp"


namespace tallyboard::logik {

Scoreboard NewScoreboard() { return Scoreboard{}; }

void Scoreboard::Score(Team team) {
    // Any team other than Rot or Gruen changes nothing.
    if (team == Rot) RedScore++;
    if (team == Gruen) GreenScore++;
}

void Scoreboard::NextRound() {
    // An absent list is created empty first, so the finished round becomes its first element.
    if (!Rounds) Rounds.emplace();
    Rounds->push_back(Round{RedScore, GreenScore});
    CurrentRound++;
    RedScore = 0;
    GreenScore = 0;
}

void Scoreboard::Reset() { *this = NewScoreboard(); }

std::string Scoreboard::String() const {
    using std::to_string;
    std::string out = "Runde " + to_string(CurrentRound) + "\n" + std::string(Rot) + ": " + to_string(RedScore) +
                      " | " + std::string(Gruen) + ": " + to_string(GreenScore) + "\n";
    if (Rounds && !Rounds->empty()) {
        out += "---\n";
        for (size_t i = 0; i < Rounds->size(); i++) {
            const Round& r = (*Rounds)[i];
            out += "Runde " + to_string(i + 1) + ": " + to_string(r.Red) + ":" + to_string(r.Green) + "\n";
        }
    }
    return out;
}

}  // namespace tallyboard::logik
