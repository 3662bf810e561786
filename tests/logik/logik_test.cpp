#include "internal/logik/logik.hpp"

#include <gtest/gtest.h>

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

TEST(Owner, SerialisesConcurrentChanges) {
    Owner owner(NewScoreboard());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) owner.With([](Scoreboard& sb) { sb.Score(Rot); });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(owner.With([](Scoreboard& sb) { return sb.RedScore; }), 40000);
}
