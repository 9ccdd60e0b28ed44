#include "platform/folders/place_reads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/folders/access_test_support.hpp"
#include "platform/folders/retiring_share.hpp"

namespace kovra::platform::folders {
namespace {

using namespace std::chrono_literals;

// A gate a read "waits" behind, as a read of a mount whose daemon stopped waits for its answer:
// shared, so that work left waiting by a failed test still has it.
class ReadGate {
 public:
  void wait() const {
    const std::shared_ptr<State> state = state_;
    std::unique_lock lock(state->lock);
    state->changed.wait(lock, [&] { return state->open; });
  }
  void open() {
    const std::lock_guard lock(state_->lock);
    state_->open = true;
    state_->changed.notify_all();
  }
  ~ReadGate() { open(); }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Waits, up to a generous bound, until no abandoned read waits on `place` any more (its work ended).
bool no_longer_waits_on(const std::string& place) {
  for (int tries = 0; tries < 1000; ++tries) {
    if (!known_unanswered(place)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(PlaceReads, WorkThatAnswersGivesItsAnswer) {
  auto answer = answer_within<int>([] {
    const ReadingPlace reading("/somewhere");
    return 42;
  });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, 42);
}

TEST(PlaceReads, AnExceptionOfTheWorkReachesTheCaller) {
  EXPECT_THROW((void)answer_within<int>([]() -> int { throw std::runtime_error("failed"); }),
               std::runtime_error);
}

// A check that reads much, each read answering, is long, not stuck: only one read that waits past the
// limit ends the wait.
TEST(PlaceReads, LongWorkWhoseReadsEachAnswerIsWaitedFor) {
  auto answer = answer_within<bool>([] {
    ReadingPlace reading("/slow/share");
    for (int read = 0; read < 3; ++read) {
      reading.again();
      std::this_thread::sleep_for(std::chrono::milliseconds(kNoAnswerAfter) / 2);
    }
    return true;
  });
  ASSERT_TRUE(answer.has_value()) << answer.error().place;
  EXPECT_TRUE(*answer);
}

TEST(PlaceReads, AReadThatDoesNotAnswerEndsTheWaitNamingItsPlace) {
  const std::string place = "/stuck-read-test/mirror";
  ReadGate gate;
  auto answer = answer_within<bool>([&gate, place] {
    const ReadingPlace reading(place);
    gate.wait();
    return true;
  });
  ASSERT_FALSE(answer.has_value());
  EXPECT_FALSE(answer.error().stopped);
  EXPECT_EQ(answer.error().place, place);
  // While it waits, no one reads there again, nor below it; elsewhere is read as before.
  EXPECT_EQ(known_unanswered(place), place);
  EXPECT_EQ(known_unanswered(place + "/bin/node"), place);
  EXPECT_FALSE(known_unanswered("/stuck-read-test/mirrored"));
  EXPECT_FALSE(known_unanswered("/stuck-read-test"));
  // Once it answers, its work ends on its own and the place is read again.
  gate.open();
  EXPECT_TRUE(no_longer_waits_on(place));
}

TEST(PlaceReads, StopEndsTheWaitForWorkThatWaits) {
  ReadGate gate;
  std::atomic<bool> stop{false};
  std::atomic<bool> reading_now{false};
  std::thread stopper([&] {
    while (!reading_now.load()) std::this_thread::sleep_for(1ms);
    stop.store(true);
  });
  auto answer = answer_within<bool>(
      [&gate, &reading_now] {
        const ReadingPlace reading("/stopped-read-test/mirror");
        reading_now.store(true);
        gate.wait();
        return true;
      },
      &stop);
  stopper.join();
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().stopped);
  gate.open();
  EXPECT_TRUE(no_longer_waits_on("/stopped-read-test/mirror"));
}

TEST(PlaceReads, NoMoreWorkStartsWhileAsMuchAsMayBeIsLeftWaiting) {
  ReadGate gate;
  std::vector<std::thread> callers;
  for (std::size_t n = 0; n < kMostAbandoned; ++n) {
    callers.emplace_back([&gate, n] {
      (void)answer_within<bool>([&gate, n] {
        const ReadingPlace reading("/many-stuck-test/" + std::to_string(n));
        gate.wait();
        return true;
      });
    });
  }
  for (std::thread& caller : callers) caller.join();
  bool ran = false;
  auto answer = answer_within<bool>([&ran] { return ran = true; });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().place.starts_with("/many-stuck-test/")) << answer.error().place;
  gate.open();
  for (std::size_t n = 0; n < kMostAbandoned; ++n)
    EXPECT_TRUE(no_longer_waits_on("/many-stuck-test/" + std::to_string(n)));
  EXPECT_TRUE(answer_within<bool>([] { return true; }).has_value());
}

// A memory held by work whose read has stalled is left to it: the next holder gets a fresh one at
// once rather than waiting behind the read.
TEST(PlaceReads, AShareHeldByAStalledReadIsLeftToItAndAFreshOneTaken) {
  RetiringShare<int> share;
  ReadGate gate;
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    const WorkingFor work(std::make_shared<CheckReads>());
    auto held = share.hold();
    *held = 7;
    const ReadingPlace reading("/stalled-share-test");
    holding.store(true);
    gate.wait();
    EXPECT_EQ(*held, 7);  // still its own
  });
  while (!holding.load()) std::this_thread::sleep_for(1ms);
  {
    auto fresh = share.hold();
    EXPECT_EQ(*fresh, 0);
  }
  gate.open();
  holder.join();
  // The fresh one stays the share's.
  EXPECT_EQ(*share.hold(), 0);
}

// A child forked from the process (the tests' own children, a sandboxed helper) has none of the
// threads its parent kept waiting for more work, nor its work left waiting: its work still runs.
TEST(PlaceReads, AForkedChildRunsItsWorkOnThreadsOfItsOwn) {
  ReadGate gate;
  auto left = answer_within<bool>([&gate] {
    const ReadingPlace reading("/forked-test/mirror");
    gate.wait();
    return true;
  });
  ASSERT_FALSE(left.has_value());
  // A thread of the parent's now waits for more work (it settles a moment after its answer).
  ASSERT_TRUE(answer_within<bool>([] { return true; }).has_value());
  std::this_thread::sleep_for(100ms);
  const std::string got = test::in_child([] {
    auto answer = answer_within<int>([] { return 42; });
    const bool waits = known_unanswered("/forked-test/mirror").has_value();
    return std::string(answer && *answer == 42 ? "answered" : "not answered") + (waits ? ", waits" : "");
  });
  EXPECT_EQ(got, "answered");
  gate.open();
  EXPECT_TRUE(no_longer_waits_on("/forked-test/mirror"));
}

TEST(PlaceReads, TheMountAPathLiesOnIsReadFromTheKernelsList) {
  auto proc = mount_holding("/proc/self/status");
  ASSERT_TRUE(proc.has_value());
  EXPECT_EQ(proc->point, "/proc");
  EXPECT_EQ(proc->type, "proc");
  auto root = mount_holding("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->point, "/");
}

}  // namespace
}  // namespace kovra::platform::folders
