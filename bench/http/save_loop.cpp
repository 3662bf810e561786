// The ceiling of POST /api/score: the durable save that every point makes, alone in a loop.
// Usage: save_loop DATA_DIR SECONDS MAX_SAVES
// Prints "<saves> <seconds>" once the time or the count runs out.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "internal/logik/logik.hpp"
#include "internal/persistenz/persistenz.hpp"

using namespace tallyboard;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: save_loop DATA_DIR SECONDS MAX_SAVES\n");
        return 2;
    }
    auto manager = persistenz::NewManager(argv[1]);
    if (!manager) {
        std::fprintf(stderr, "%s\n", manager.error().Text().c_str());
        return 1;
    }
    const auto limit = std::chrono::duration<double>(std::atof(argv[2]));
    const long maxSaves = std::atol(argv[3]);

    logik::Scoreboard sb = logik::NewScoreboard();
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::duration<double>(0);
    long saves = 0;
    while (saves < maxSaves && elapsed < limit) {
        sb.Score(logik::Rot);  // each save writes a new text, as each point does
        if (auto saved = manager->Save(persistenz::LogikToState(sb)); !saved) {
            std::fprintf(stderr, "%s\n", saved.error().Text().c_str());
            return 1;
        }
        saves++;
        elapsed = std::chrono::steady_clock::now() - start;
    }
    std::printf("%ld %.6f\n", saves, elapsed.count());
    return 0;
}
