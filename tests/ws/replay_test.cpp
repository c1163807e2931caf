// The replay memory on its own: the delta rule, a pane's buffer of changes
// and the numbering of panes that come and go.
#include "ws/replay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavro::ws {
namespace {

TEST(ReplayTest, SuffixDelta) {
  struct Case {
    std::string prev, next;
    std::optional<std::string> want;
  } cases[] = {
      {"", "abc", "abc"},
      {"", "", ""},
      {"ab", "abc", "c"},
      {"abc", "abc", ""},
      {"abc", "ab", std::nullopt},
      {"abc", "xbcd", std::nullopt},
      {"abc", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = SuffixDelta(c.prev, c.next);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.prev << " -> " << c.next;
    if (got) {
      EXPECT_EQ(std::string(*got), *c.want);
    }
  }
}

TEST(ReplayTest, BufferIsARingOfTheNewestChanges) {
  ReplayBuffer b = NewBuffer(3);
  EXPECT_TRUE(b.After(0).empty());
  for (uint64_t seq = 1; seq <= 7; ++seq) {
    auto text = std::make_shared<const std::string>(std::to_string(seq));
    std::vector<BufferedOutput> dropped;
    b.Add({seq, text, true}, text, dropped);
    ASSERT_EQ(dropped.size(), seq > 3 ? 1u : 0u);
    if (seq > 3) {
      EXPECT_EQ(dropped[0].seq, seq - 3);
      EXPECT_NE(dropped[0].data, nullptr);
    }
  }
  EXPECT_EQ(b.size(), 3u);
  auto seqs_after = [&](uint64_t from) {
    std::vector<uint64_t> out;
    for (const auto& item : b.After(from)) out.push_back(item.seq);
    return out;
  };
  EXPECT_EQ(seqs_after(0), (std::vector<uint64_t>{5, 6, 7}));
  EXPECT_EQ(seqs_after(5), (std::vector<uint64_t>{6, 7}));
  EXPECT_EQ(seqs_after(6), (std::vector<uint64_t>{7}));
  EXPECT_EQ(seqs_after(7), (std::vector<uint64_t>{}));
  EXPECT_EQ(seqs_after(UINT64_MAX), (std::vector<uint64_t>{}));
  EXPECT_EQ(*b.After(6)[0].data, "7");
}

TEST(ReplayTest, NumbersOfDepartedPanesAreBoundedAndStillRise) {
  PaneNumbers n(2);
  for (int i = 0; i < 5; ++i) {
    const std::string pane = "p" + std::to_string(i);
    for (int k = 0; k <= i; ++k) n.Next(pane);  // p<i> reaches i + 1
  }
  n.Next("live");
  for (int i = 0; i < 5; ++i) n.Depart("p" + std::to_string(i));
  n.Depart("never seen");
  // Two departed panes by identifier, and the live one.
  EXPECT_EQ(n.size(), 3u);
  EXPECT_EQ(n.Current("p4"), 5u);
  EXPECT_EQ(n.Current("p3"), 4u);
  EXPECT_EQ(n.Current("live"), 1u);
  // Forgotten identifiers, and new ones, start above every forgotten number.
  EXPECT_EQ(n.Next("p0"), 4u);
  EXPECT_EQ(n.Next("p2"), 4u);
  EXPECT_EQ(n.Next("new"), 4u);
  EXPECT_EQ(n.Next("p4"), 6u);
  EXPECT_EQ(n.Next("live"), 2u);
  // A pane that came back is live again: later departures never fold it away.
  for (int i = 0; i < 10; ++i) {
    const std::string pane = "q" + std::to_string(i);
    n.Next(pane);
    n.Depart(pane);
  }
  EXPECT_EQ(n.Current("p4"), 6u);
  EXPECT_EQ(n.size(), 7u);  // q8, q9 and the live p0, p2, new, p4, live
}

}  // namespace
}  // namespace kavro::ws
