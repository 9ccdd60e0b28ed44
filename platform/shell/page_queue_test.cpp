#include "platform/shell/page_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"

namespace kovra::platform::shell {
namespace {

// Entries of the given sizes pushed at once, taken out batch by batch: how many entries each
// batch carries. Every entry comes out once, in the order pushed.
TEST(PageQueue, TakesEntriesInOrderInBatchesWithinTheBounds) {
  struct Case {
    const char* name;
    std::size_t max_entries;
    std::size_t max_bytes;
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> batches;
  };
  const Case cases[] = {
      {"one entry", 4, 100, {10}, {1}},
      {"count bound", 3, 1000, {8, 8, 8, 8, 8, 8, 8}, {3, 3, 1}},
      {"byte bound", 100, 25, {10, 10, 10, 10, 10}, {2, 2, 1}},
      {"exactly at the byte bound", 100, 30, {10, 10, 10, 10}, {3, 1}},
      {"an entry over the byte bound travels alone", 100, 25, {10, 40, 10}, {1, 1, 1}},
      {"an entry over the byte bound first", 100, 25, {40, 10, 10}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageQueue queue(c.max_entries, c.max_bytes);
    std::vector<std::string> pushed;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // [n,"xx…"] of the exact size: distinct JSON entries.
      std::string entry = "[" + std::to_string(i) + ",\"";
      entry.append(c.sizes[i] - entry.size() - 2, 'x');
      entry += "\"]";
      pushed.push_back(entry);
      queue.push(entry);
    }
    std::size_t pushed_bytes = 0;
    for (const auto& entry : pushed) pushed_bytes += entry.size();
    EXPECT_EQ(queue.bytes(), pushed_bytes);
    std::vector<std::string> taken;
    std::vector<std::size_t> batches;
    while (!queue.empty()) {
      // Each batch is one JSON array of the entries; what waits is less by the entries it took.
      const std::size_t before = queue.bytes();
      const PageStep step = queue.take();
      ASSERT_EQ(step.kind, PageStep::Kind::batch);
      const core::Json batch = core::Json::parse(step.text);
      ASSERT_TRUE(batch.is_array());
      batches.push_back(batch.size());
      std::size_t took = 0;
      for (const auto& entry : batch) {
        taken.push_back(entry.dump());
        took += taken.back().size();
      }
      EXPECT_EQ(queue.bytes(), before - took);
    }
    EXPECT_EQ(batches, c.batches);
    EXPECT_EQ(taken, pushed);
    EXPECT_EQ(queue.bytes(), 0u);
    EXPECT_EQ(queue.take().text, "");
  }
}

// An entry over the byte bound with a long string: the string goes ahead in pieces within the
// bound, then the entry, with a placeholder in the string's place, leads the next batch; what comes
// after it follows in order. An entry over the bound without a long string goes whole.
TEST(PageQueue, ALongEntrySendsItsLongStringAheadInPieces) {
  constexpr std::size_t kBound = 16 * 1024;
  PageQueue queue(8, kBound, kBound);
  const std::string answer = std::string(20'000, 'a') + "ก" + std::string(20'000, 'b');
  const core::Json long_entry = core::Json::array({0, 7, true, {{"answer", answer}, {"n", 1}}});
  const core::Json many_short = core::Json::array({0, 8, true, std::vector<std::string>(4'000, "short")});
  queue.push(R"([2,"before",null])");
  queue.push(long_entry.dump());
  queue.push(R"([2,"after",null])");
  queue.push(many_short.dump());

  // Once the long entry is taken apart, its pieces count with what waits until each is taken.
  std::vector<PageStep> steps;
  std::vector<std::size_t> waiting;
  while (!queue.empty()) {
    steps.push_back(queue.take());
    waiting.push_back(queue.bytes());
  }
  ASSERT_EQ(steps.size(), 6u);
  for (std::size_t i = 2; i <= 3; ++i) EXPECT_EQ(waiting[i - 1] - waiting[i], steps[i].text.size()) << i;
  EXPECT_EQ(waiting.back(), 0u);
  EXPECT_EQ(core::Json::parse(steps[0].text), core::Json::parse(R"([[2,"before",null]])"));
  std::string joined;
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(steps[i].kind, i < 3 ? PageStep::Kind::piece : PageStep::Kind::last_piece);
    EXPECT_LE(steps[i].text.size(), kBound + 2);
    joined += core::Json::parse(steps[i].text).get<std::string>();
  }
  EXPECT_EQ(joined, answer);
  EXPECT_EQ(steps[4].kind, PageStep::Kind::batch);
  const core::Json placeholder = std::string("\0", 1) + "0";
  const core::Json rest = core::Json::array({0, 7, true, {{"answer", placeholder}, {"n", 1}}});
  EXPECT_EQ(core::Json::parse(steps[4].text),
            core::Json::array({core::Json::array({4, rest}), core::Json::parse(R"([2,"after",null])")}));
  EXPECT_EQ(steps[5].kind, PageStep::Kind::batch);
  EXPECT_EQ(core::Json::parse(steps[5].text), core::Json::array({many_short}));
  EXPECT_EQ(queue.take().text, "");
}

// A lone message or a small group goes at once while fewer than 16 steps are out, unless the step
// before it has only just left (a burst, which gathers); a backlog waits until fewer than two are.
TEST(PageQueue, ASmallStepGoesWhileEarlierOnesAreOutAndABacklogWaits) {
  struct Case {
    int in_flight;
    std::size_t waiting_bytes;
    bool just_sent;
    bool may_send;
  };
  const Case cases[] = {
      {0, 100, false, true},
      {1, 4 * 1024 * 1024, false, true},
      {2, 4 * 1024 * 1024, false, false},
      {2, 200, false, true},
      {15, kSmallStepBytes, false, true},
      {15, kSmallStepBytes + 1, false, false},
      {16, 200, false, false},
      {0, 100, true, true},
      {1, 4 * 1024 * 1024, true, true},
      {2, 200, true, false},
      {15, kSmallStepBytes, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(may_send_step(c.in_flight, c.waiting_bytes, c.just_sent), c.may_send)
        << c.in_flight << " " << c.waiting_bytes << " " << c.just_sent;
  }
}

}  // namespace
}  // namespace kovra::platform::shell
