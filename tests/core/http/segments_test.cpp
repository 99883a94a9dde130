/*
 * Checks how a file is cut into byte ranges and how workers take them. plan_segments() makes the
 * first ranges, and claim_segment() later hands out an index into the state's list, either of an
 * idle range or of a new one split off a busy range. Ranges are half open, so one's end is the
 * next one's start.
 */
#include "core/http/segments.hpp"

#include <gtest/gtest.h>

namespace kolv::core {
namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Ranges ranges_of(const std::vector<Segment>& s) {
  Ranges r;
  for (const auto& g : s) r.emplace_back(g.start, g.end);
  return r;
}

TEST(PlanSegments, Cases) {
  struct Case {
    std::uint64_t size, connections, min;
    Ranges expected;
  };
  // The last range takes the remainder: 10 bytes over 3 connections gives 3, 3 and 4. Zero
  // connections still plans one range, and an empty file gets one empty range.
  const std::vector<Case> cases = {
      {10, 3, 1, {{0, 3}, {3, 6}, {6, 10}}},
      {500, 8, 1'048'576, {{0, 500}}},  // below the minimum: one segment
      {10'000'000, 0, 1'048'576, {{0, 10'000'000}}},
      {0, 4, 1, {{0, 0}}},
  };
  for (const auto& c : cases) {
    auto s = plan_segments(c.size, c.connections, c.min);
    EXPECT_EQ(ranges_of(s), c.expected) << c.size << "/" << c.connections;
    for (const auto& g : s) {
      EXPECT_EQ(g.next, g.start);
      EXPECT_EQ(g.written, g.start);
      EXPECT_FALSE(g.active);
    }
  }
  // The count is capped at 64 even when 100 are asked for, and the last range must still reach the
  // end of the file.
  auto many = plan_segments(1ull << 40, 100, 1'048'576);
  EXPECT_EQ(many.size(), 64u);
  EXPECT_EQ(many.back().end, 1ull << 40);
}

TransferState state_of(std::vector<Segment> s) {
  return TransferState(1, std::move(s), 0, create_limiter(std::nullopt));
}

TEST(ClaimSegment, IdleFirstThenSplitTheLargest) {
  // An idle unfinished segment wins even when a split would give more work.
  auto st =
      state_of({{0, 100'000'000, 0, 0, true}, {100'000'000, 100'000'010, 100'000'000, 100'000'000, false}});
  EXPECT_EQ(claim_segment(st, 1'048'576), 1u);
  EXPECT_TRUE(st.segments[1].active);

  // Two active segments with the same remaining bytes: the later one is split, at the middle of
  // what is left above its cursor; the new piece is appended, held.
  auto eq = state_of(
      {{0, 8'000'000, 1'000'000, 1'000'000, true}, {8'000'000, 16'000'000, 9'000'000, 9'000'000, true}});
  EXPECT_EQ(claim_segment(eq, 1'048'576), 2u);
  // The cursor is at 9,000,000 with 7,000,000 left, so the cut is at 9,000,000 + 3,500,000.
  EXPECT_EQ(eq.segments[1].end, 12'500'000u);
  EXPECT_EQ(eq.segments[2], (Segment{12'500'000, 16'000'000, 12'500'000, 12'500'000, true}));

  // This range is idle but its cursor is at its end, so there is nothing to claim or split.
  auto none = state_of({{0, 10, 10, 10, false}});
  EXPECT_FALSE(claim_segment(none, 1));
}

TEST(ClaimSegment, SplitThreshold) {
  struct Case {
    std::uint64_t min, left;
    bool splits;
  };
  // A split needs twice the minimum left, so both halves reach it: 2,097,152 is 2 x 1,048,576. A
  // minimum of 0 is raised to 65,536, which puts the limit at 131,072.
  const std::vector<Case> cases = {
      {0, 131'071, false}, {0, 131'072, true}, {1'048'576, 2'097'151, false}, {1'048'576, 2'097'152, true}};
  for (const auto& c : cases) {
    auto st = state_of({{0, c.left, 0, 0, true}});
    EXPECT_EQ(claim_segment(st, c.min).has_value(), c.splits) << c.min << " " << c.left;
  }
}

TEST(ContentRangeStart, Cases) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"bytes 0-0/1048576", 0},
      {"bytes 100-199/1000", 100},
      {"Bytes 7-9/*", 7},
      {"bytes */1000", std::nullopt},
      {"items 1-2/3", std::nullopt},
      {"bytes -5-9/10", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [v, want] : cases) EXPECT_EQ(content_range_start(v), want) << v;
}

}  // namespace
}  // namespace kolv::core
