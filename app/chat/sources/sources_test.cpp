/*
 * Tests the receipt store on a manual clock, so time moves only when a test advances it and each
 * age is exact. Receipts go in through the fixture's store helper and come back by key and intent
 * through match, which leaves the entry, or take, which removes it. The cases cover the 600-second
 * limit, strict intent equality, the capacity of 16, forgetting one project, and the message of
 * each operation once the lock is broken.
 */
#include "app/chat/sources/sources.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace kovra::app {
namespace {

using namespace std::chrono_literals;

// Only the two bindings are filled in. The descriptors map comes from the member's initializer, so
// two calls give two separate maps, while copies of one result share theirs.
SourceContext context_of(std::string project_id) {
  SourceContext context;
  context.project_id = std::move(project_id);
  context.origin = "https://kovra.example";
  return context;
}

class SourcesTest : public ::testing::Test {
 protected:
  // stored_at is read from the clock that the store itself holds, so an entry's age is the time
  // advanced since this call.
  std::expected<void, core::ApiError> store(const std::string& key, const std::string& project,
                                            core::Json intent = core::Json{{"step", 1}}) {
    return store_source_receipt(sources, key,
                                SourceReceipt{context_of(project), clock.now(), std::move(intent)});
  }
  // The guard is destroyed while the exception unwinds, and that marks the lock broken for later
  // callers. Catching the exception here ends the throw but does not mend the lock.
  void break_lock() {
    try {
      auto held = sources.lock();
      throw std::runtime_error("a failure while the receipts were held");
    } catch (const std::runtime_error&) {
    }
  }

  // Declared before sources, which keeps a pointer to it: members are destroyed in reverse order,
  // so the clock outlives its user.
  core::ManualClock clock;
  Sources sources{clock};
};

TEST_F(SourcesTest, ReceiptIsUsableBelowSixHundredWholeSecondsAndGoneAtSixHundred) {
  ASSERT_TRUE(store("r", "project-a"));
  clock.advance(599'999ms);
  auto matched = match_source_receipt(sources, "r", core::Json{{"step", 1}});
  ASSERT_TRUE(matched) << matched.error().message;
  EXPECT_EQ(matched->project_id, "project-a");
  clock.advance(1ms);
  auto late = match_source_receipt(sources, "r", core::Json{{"step", 1}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "SOURCE_CONTEXT_INVALID");
  EXPECT_EQ(late.error().outcome, "not_sent");
  EXPECT_EQ(late.error().message, kSourceReceiptMissing);
}

TEST_F(SourcesTest, IntentMustMatchStrictlyButMemberOrderDoesNotMatter) {
  ASSERT_TRUE(store("r", "project-a", core::parse_json(R"({"a":1,"b":[true,"x"]})").value()));
  struct Case {
    const char* intent;
    bool matches;
  };
  // The rows run against one entry, so neither a match nor a mismatch may remove it; otherwise a
  // later row would report a missing receipt. 1 and 1.0 differ in number type, and an added null
  // member is not the same as an absent one.
  const Case cases[] = {
      {R"({"b":[true,"x"],"a":1})", true},
      {R"({"a":1.0,"b":[true,"x"]})", false},
      {R"({"a":1,"b":[true,"x"],"c":null})", false},
      {R"(null)", false},
  };
  for (const Case& c : cases) {
    auto matched = match_source_receipt(sources, "r", core::parse_json(c.intent).value());
    EXPECT_EQ(matched.has_value(), c.matches) << c.intent;
    if (!matched) {
      EXPECT_EQ(matched.error().message, kSourceReceiptIntentMismatch) << c.intent;
    }
  }
}

TEST_F(SourcesTest, MatchKeepsTheEntryAndTakeUsesItOnce) {
  ASSERT_TRUE(store("r", "project-a"));
  const core::Json intent{{"step", 1}};
  ASSERT_TRUE(match_source_receipt(sources, "r", intent));
  ASSERT_TRUE(match_source_receipt(sources, "r", intent));
  ASSERT_TRUE(take_source_receipt(sources, "r", intent));
  auto again = take_source_receipt(sources, "r", intent);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kSourceReceiptMissing);
}

TEST_F(SourcesTest, CopiesShareTheSuppliedDescriptors) {
  ASSERT_TRUE(store("r", "project-a"));
  auto first = match_source_receipt(sources, "r", core::Json{{"step", 1}});
  auto second = match_source_receipt(sources, "r", core::Json{{"step", 1}});
  ASSERT_TRUE(first && second);
  (*first->descriptors->lock())->emplace("src/a.py", "sha256:aa");
  // The first lock was a temporary and ended with its statement. Both pointers lead to the same
  // guarded map, so it has to be free before it is locked again here.
  EXPECT_EQ((*second->descriptors->lock())->count("src/a.py"), 1u);
}

TEST_F(SourcesTest, SixteenLiveEntriesRefuseANewKeyUntilOneExpires) {
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(store("k" + std::to_string(i), "project-a"));
    clock.advance(1s);
  }
  // Entry k0 is now 16 s old and k15 is 1 s old, so pruning frees nothing.
  auto refused = store("k16", "project-a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kSourceReceiptCapacity);
  // An existing key is replaced, not refused.
  ASSERT_TRUE(store("k3", "project-b"));
  EXPECT_EQ(match_source_receipt(sources, "k3", core::Json{{"step", 1}})->project_id, "project-b");
  // k0 was stored 16 s before now; 584 s more make it 600 s old, and the next store prunes it.
  clock.advance(584s);
  // At 600 s on the clock k0 is exactly 600 s old and k1 is 599 s old, so one place is freed and
  // k16 fills it.
  ASSERT_TRUE(store("k16", "project-a"));
  EXPECT_EQ(match_source_receipt(sources, "k0", core::Json{{"step", 1}}).error().message,
            kSourceReceiptMissing);
}

TEST_F(SourcesTest, ForgettingAProjectDropsOnlyItsEntries) {
  ASSERT_TRUE(store("a1", "project-a"));
  ASSERT_TRUE(store("a2", "project-a"));
  ASSERT_TRUE(store("b1", "project-b"));
  // This id begins with the forgotten one, so a prefix comparison would wrongly drop the entry.
  ASSERT_TRUE(store("prefix", "project-a-longer"));
  ASSERT_TRUE(forget_project_source_authority(sources, "project-a"));
  const core::Json intent{{"step", 1}};
  EXPECT_FALSE(match_source_receipt(sources, "a1", intent));
  EXPECT_FALSE(match_source_receipt(sources, "a2", intent));
  EXPECT_TRUE(match_source_receipt(sources, "b1", intent));
  EXPECT_TRUE(match_source_receipt(sources, "prefix", intent));
}

TEST_F(SourcesTest, BrokenLockGivesEachOperationItsMessage) {
  ASSERT_TRUE(store("r", "project-a"));
  break_lock();
  const core::Json intent{{"step", 1}};
  EXPECT_EQ(store("s", "project-a").error().message, kSourceReceiptsNotReady);
  EXPECT_EQ(match_source_receipt(sources, "r", intent).error().message, kSourceReceiptsNotReady);
  EXPECT_EQ(take_source_receipt(sources, "r", intent).error().message, kSourceReceiptsNotReady);
  auto forgot = forget_project_source_authority(sources, "project-a");
  ASSERT_FALSE(forgot);
  EXPECT_EQ(forgot.error().message, kSourceAuthorityNotReady);
  EXPECT_EQ(forgot.error().code, "SOURCE_CONTEXT_INVALID");
}

}  // namespace
}  // namespace kovra::app
