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
    std::vector<std::string> taken;
    std::vector<std::size_t> batches;
    while (!queue.empty()) {
      // Each batch is one JSON array of the entries.
      const core::Json batch = core::Json::parse(queue.take_batch());
      ASSERT_TRUE(batch.is_array());
      batches.push_back(batch.size());
      for (const auto& entry : batch) taken.push_back(entry.dump());
    }
    EXPECT_EQ(batches, c.batches);
    EXPECT_EQ(taken, pushed);
    EXPECT_EQ(queue.take_batch(), "");
  }
}

}  // namespace
}  // namespace kovra::platform::shell
