/*
 * Tests memory_file_views on one plan that mixes a new file, an existing empty file and an
 * existing file with text.
 */
#include "app/plans/memory_views.hpp"

#include <gtest/gtest.h>

#include "core/hash.hpp"

namespace kovra::app {
namespace {

// The first two files both have "" as original text and differ in whether the last field, the
// original hash, is set.
TEST(MemoryFileViews, OnlyAFileWithAnOriginalHashHasAnOriginal) {
  PlanRef plan;
  plan.files = {
      PlanFile{"src/new.rs", "", "fn n() {}", core::sha256_label("fn n() {}"), std::nullopt},
      PlanFile{"src/empty.rs", "", "fn e() {}", core::sha256_label("fn e() {}"), core::sha256_label("")},
      PlanFile{"src/lib.rs", "old", "new", core::sha256_label("new"), core::sha256_label("old")},
  };
  const auto views = memory_file_views(plan);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].path, "src/new.rs");
  EXPECT_EQ(views[0].content, "fn n() {}");
  EXPECT_FALSE(views[0].original);
  // Comparing the optional with "" fails on nullopt too, so this also proves that the original is
  // present.
  EXPECT_EQ(views[1].original, "");
  EXPECT_EQ(views[2].original, "old");
  EXPECT_EQ(views[2].content, "new");
}

}  // namespace
}  // namespace kovra::app
