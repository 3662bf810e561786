#include "internal/logik/logik.hpp"
#include "internal/logik/owner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

using namespace tallyboard::logik;

TEST(Scoreboard, FreshRendersTwoLinesWithoutSeparator) {
    Scoreboard sb = NewScoreboard();
    EXPECT_EQ(sb.String(), "Runde 1\nrot: 0 | gruen: 0\n");
    ASSERT_TRUE(sb.Rounds.has_value());
    EXPECT_TRUE(sb.Rounds->empty());
}

TEST(Scoreboard, ScoreCountsPerTeamOnly) {
    Scoreboard sb = NewScoreboard();
    for (int i = 0; i < 3; i++) sb.Score(Rot);
    sb.Score(Gruen);
    sb.Score("blau");  // no caller passes this; it must change nothing
    EXPECT_EQ(sb.RedScore, 3);
    EXPECT_EQ(sb.GreenScore, 1);
    EXPECT_EQ(sb.CurrentRound, 1);
    EXPECT_TRUE(sb.Rounds->empty());
}

TEST(Scoreboard, NextRoundClosesEvenAtNil) {
    Scoreboard sb = NewScoreboard();
    sb.Score(Rot);
    sb.Score(Rot);
    sb.Score(Gruen);
    sb.NextRound();
    EXPECT_EQ(sb.CurrentRound, 2);
    EXPECT_EQ(*sb.Rounds, (std::vector<Round>{{2, 1}}));
    EXPECT_EQ(sb.RedScore, 0);
    EXPECT_EQ(sb.GreenScore, 0);
    sb.NextRound();
    EXPECT_EQ(sb.CurrentRound, 3);
    EXPECT_EQ(*sb.Rounds, (std::vector<Round>{{2, 1}, {0, 0}}));
}

TEST(Scoreboard, StringListsFinishedRounds) {
    Scoreboard sb{3, std::vector<Round>{{5, 3}, {2, 4}}, 2, 1};
    EXPECT_EQ(sb.String(), "Runde 3\nrot: 2 | gruen: 1\n---\nRunde 1: 5:3\nRunde 2: 2:4\n");
}

TEST(Scoreboard, ResetDropsRoundsAndKeepsListPresent) {
    Scoreboard sb{4, std::vector<Round>{{1, 0}, {0, 1}, {2, 2}}, 5, 6};
    sb.Reset();
    EXPECT_EQ(sb, NewScoreboard());
    EXPECT_EQ(sb.String(), "Runde 1\nrot: 0 | gruen: 0\n");
}

TEST(Scoreboard, AbsentListIsCreatedByNextRoundAndByReset) {
    Scoreboard sb{2, std::nullopt, 1, 0};
    sb.NextRound();
    ASSERT_TRUE(sb.Rounds.has_value());
    EXPECT_EQ(*sb.Rounds, (std::vector<Round>{{1, 0}}));

    Scoreboard other{2, std::nullopt, 1, 0};
    other.Reset();
    ASSERT_TRUE(other.Rounds.has_value());
    EXPECT_TRUE(other.Rounds->empty());
}

TEST(Scoreboard, LoadedOddValuesAreTakenAsTheyAre) {
    Scoreboard sb{0, std::vector<Round>{{1, 1}}, -2, 0};
    sb.NextRound();
    EXPECT_EQ(sb.CurrentRound, 1);
    EXPECT_EQ(sb.Rounds->size(), 2u);
    EXPECT_EQ(sb.Rounds->back(), (Round{-2, 0}));
    EXPECT_EQ(Scoreboard({0, std::nullopt, -1, 0}).String(), "Runde 0\nrot: -1 | gruen: 0\n");
}

// The owner's pipeline with a save that the test holds: changes queued behind a save in progress
// are written by one next save, their `done` comes only after the save that holds them, in the
// order of the changes, and readers see a state only once its save returned.
TEST(Owner, ChangesQueuedBehindASaveShareTheNextOne) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int entered = 0;
    std::vector<Scoreboard> saved;
    auto save = [&](const Scoreboard& sb, const Scoreboard*) -> tallyboard::Result<void> {
        std::unique_lock lock(mu);
        entered++;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        saved.push_back(sb);
        return {};
    };
    auto render = [](const Scoreboard& sb) { return std::make_shared<const std::string>(std::to_string(sb.RedScore)); };
    Owner owner(NewScoreboard(), save, render);
    std::vector<std::string> done;  // the documents, in the order their changes were let go
    auto record = [&](const Document& doc) {
        std::lock_guard lock(mu);
        done.push_back(*doc);
    };

    EXPECT_EQ(owner.Change([](Scoreboard& sb) { sb.Score(Rot); return sb.RedScore; }, record), 1);
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return entered == 1; });  // the first save is in progress and held
    }
    for (int i = 2; i <= 5; i++) {
        EXPECT_EQ(owner.Change([](Scoreboard& sb) { sb.Score(Rot); return sb.RedScore; }, record), i);
    }
    EXPECT_EQ(*owner.Snapshot(), "0") << "a reader saw a change whose save has not returned";
    {
        std::lock_guard lock(mu);
        EXPECT_TRUE(done.empty());
        release = true;
        cv.notify_all();
    }
    for (int i = 0; i < 2000 && owner.Snapshot() && *owner.Snapshot() != "5"; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(*owner.Snapshot(), "5");
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].RedScore, 1);
    EXPECT_EQ(saved[1].RedScore, 5);
    EXPECT_EQ(done, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

// A save that fails is tried again without any further change, with a growing pause, and the
// changes it held are let go after the first failed attempt. A reset hands its replaced state to
// every attempt until one succeeds.
TEST(Owner, FailedSaveIsRetriedUntilItSucceeds) {
    using Clock = std::chrono::steady_clock;
    std::mutex mu;
    std::vector<Clock::time_point> attempts;
    std::vector<bool> keptOffered;
    auto save = [&](const Scoreboard&, const Scoreboard* replaced) -> tallyboard::Result<void> {
        std::lock_guard lock(mu);
        attempts.push_back(Clock::now());
        keptOffered.push_back(replaced && replaced->RedScore == 1);
        if (attempts.size() < 4) return tallyboard::Fail(tallyboard::Error("disk full"));
        return {};
    };
    Owner owner(Scoreboard{1, std::vector<Round>{}, 1, 0}, save, nullptr);
    std::atomic<bool> answered = false;
    owner.Change([](Scoreboard& sb) { sb.Reset(); }, [&](const Document&) { answered = true; }, true);
    for (int i = 0; i < 3000; i++) {
        {
            std::lock_guard lock(mu);
            if (attempts.size() >= 4) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time enough for a needless fifth
    std::lock_guard lock(mu);
    EXPECT_TRUE(answered);
    ASSERT_EQ(attempts.size(), 4u) << "retried after it succeeded, or not retried";
    EXPECT_EQ(keptOffered, (std::vector<bool>{true, true, true, true}));
    // The pauses double from 100 ms: 100, 200, 400.
    EXPECT_GE(attempts[2] - attempts[1], std::chrono::milliseconds(190));
    EXPECT_GE(attempts[3] - attempts[2], std::chrono::milliseconds(390));
}

// A stop with every answered change saved returns at once; with a failed save pending it tries once
// more and says what is lost if that fails too. The saver makes no attempt after that last one.
TEST(Owner, StopTriesAFailedSaveOnceMore) {
    for (bool diskBack : {false, true}) {
        SCOPED_TRACE(diskBack ? "space again at the stop" : "disk still full");
        std::mutex mu;
        int attempts = 0;
        bool full = true;
        auto save = [&](const Scoreboard&, const Scoreboard*) -> tallyboard::Result<void> {
            std::lock_guard lock(mu);
            attempts++;
            if (full) return tallyboard::Fail(tallyboard::Error("write state.json: No space left on device"));
            return {};
        };
        Owner owner(Scoreboard{2, std::vector<Round>{{5, 3}}, 0, 0}, save, nullptr);
        std::atomic<int> answered = 0;
        owner.Change([](Scoreboard& sb) { sb.Score(Gruen); }, [&](const Document&) { answered++; });
        while (answered == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
            std::lock_guard lock(mu);
            full = !diskBack;
        }
        auto stopped = owner.SaveForStop();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the saver's pause of 100 ms passes
        std::lock_guard lock(mu);
        EXPECT_EQ(attempts, 2) << "not tried at the stop, or tried again after it";
        if (diskBack) {
            EXPECT_TRUE(stopped);
        } else {
            ASSERT_FALSE(stopped);
            EXPECT_EQ(stopped.error().Text(), "state not saved (round 2, rot 0, gruen 1, finished rounds 5:3): "
                                              "write state.json: No space left on device");
        }
    }

    int attempts = 0;
    Owner saved(NewScoreboard(), [&](const Scoreboard&, const Scoreboard*) -> tallyboard::Result<void> {
        attempts++;
        return {};
    }, nullptr);
    EXPECT_TRUE(saved.SaveForStop());
    EXPECT_EQ(attempts, 0);
}

// A reset keeps the game it throws away, but a reset of a game not yet begun keeps nothing, so a
// second reset in a row leaves the copy of the first.
TEST(Owner, ResetOfAFreshGameKeepsNoCopy) {
    std::mutex mu;
    std::vector<std::optional<Scoreboard>> offered;
    auto save = [&](const Scoreboard&, const Scoreboard* replaced) -> tallyboard::Result<void> {
        std::lock_guard lock(mu);
        offered.push_back(replaced ? std::optional(*replaced) : std::nullopt);
        return {};
    };
    Owner owner(Scoreboard{1, std::nullopt, 0, 0}, save, nullptr);  // loaded without a round list: fresh too
    std::atomic<int> answered = 0;
    auto count = [&](const Document&) { answered++; };
    owner.Change([](Scoreboard& sb) { sb.Reset(); }, count, true);
    owner.Change([](Scoreboard& sb) { sb.Score(Rot); }, count, false);
    owner.Change([](Scoreboard& sb) { sb.Reset(); }, count, true);
    owner.Change([](Scoreboard& sb) { sb.Reset(); }, count, true);
    while (answered < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(mu);
    std::vector<Scoreboard> kept;
    for (const auto& o : offered) {
        if (o) kept.push_back(*o);
    }
    EXPECT_EQ(kept, (std::vector<Scoreboard>{Scoreboard{1, std::vector<Round>{}, 1, 0}}));
}
