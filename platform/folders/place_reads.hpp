// Reads of places that may never answer. A read of a folder, a file or a link waits for as long as the
// file system takes to answer, and on a mount whose server or daemon has stopped (sshfs or rclone once
// the network went, an NFS hard mount whose server is gone, a FUSE daemon that was stopped) that is for
// ever: no signal short of a fatal one ends the wait. So the work that reads places for a caller who
// waits (a check before a step, the panel's judgement, the tool lookup) runs on a thread of its own
// (answer_within) while the caller waits for its answer, for the caller's stop, or until one of its
// reads has gone unanswered for kNoAnswerAfter. The caller then has its answer at once (which place
// did not answer, or that it stopped) and the work is left to its thread, abandoned: it owns what it
// uses, and when the place answers, much later or never, it ends on its own. At exit a read still
// waiting is ended by the process's end, as a request a stopped daemon never took ends on a fatal
// signal.
//
// Every thread of such work says what it reads now (ReadingPlace, at the grain of one folder, file or
// link), so that a read that does not answer is told from work that is merely long, and named. A
// place an abandoned read still waits on is read by no one again while it waits (known_unanswered):
// work that comes to it, or below it, fails at once as if it had waited, so pressing again costs no
// thread. At most kMostAbandoned pieces of work are left waiting at once; past that, none is started
// until one of them has ended.
#pragma once
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kovra::platform::folders {

// How long one read may go unanswered before its place counts as one that does not answer.
inline constexpr std::chrono::seconds kNoAnswerAfter{3};
// How long one read may go unanswered before what its work holds (a memory others wait for) is left
// to it: far longer than a read of a working disk or share takes, far shorter than kNoAnswerAfter.
inline constexpr std::chrono::milliseconds kStalledAfter{250};
// The errno a part that does not answer is reported with, where a failure carries an errno.
inline constexpr int kNoAnswer = ETIMEDOUT;
// How many pieces of work may be left waiting on places that do not answer at once.
inline constexpr std::size_t kMostAbandoned = 16;

// What one piece of work (and every thread it shares its reads out to) reads now.
class CheckReads {
 public:
  CheckReads() = default;
  CheckReads(const CheckReads&) = delete;
  CheckReads& operator=(const CheckReads&) = delete;

  struct UnderWay {
    std::string place;
    std::chrono::steady_clock::time_point since;
  };
  // The read under way that has waited longest, if any.
  std::optional<UnderWay> longest() const;

  // The work the calling thread reads for (WorkingFor), if any.
  static std::shared_ptr<CheckReads> of_this_thread();

  // One thread's reads: the place it reads now, and since when (0: it reads nothing now). Used by
  // WorkingFor and ReadingPlace alone.
  struct Slot {
    std::mutex lock;
    std::string place;
    std::atomic<std::int64_t> since{0};
    bool taken = false;
  };

 private:
  friend class WorkingFor;
  friend class ReadingPlace;
  friend struct Abandoned;
  mutable std::mutex lock_;
  mutable std::deque<Slot> slots_;
  bool ended_ = false;      // the work has returned (under the registry's lock)
  bool abandoned_ = false;  // its caller left it (under the registry's lock)
};

// While it lives, the calling thread's reads are those of `check` (nothing when null); the thread's
// earlier work is its own again afterwards.
class WorkingFor {
 public:
  explicit WorkingFor(std::shared_ptr<CheckReads> check);
  ~WorkingFor();
  WorkingFor(const WorkingFor&) = delete;
  WorkingFor& operator=(const WorkingFor&) = delete;

 private:
  std::shared_ptr<CheckReads> check_;
  CheckReads::Slot* slot_ = nullptr;
  std::shared_ptr<CheckReads> previous_check_;
  CheckReads::Slot* previous_slot_ = nullptr;
};

// While it lives, the calling thread reads `place` (a folder, a file or a link, by a path a user can
// find it by), for the work it reads for; nothing is said for a thread that works for none.
class ReadingPlace {
 public:
  explicit ReadingPlace(std::string_view place);
  ~ReadingPlace();
  ReadingPlace(const ReadingPlace&) = delete;
  ReadingPlace& operator=(const ReadingPlace&) = delete;
  // The next read of the same place begins (the next entry of one folder): the wait counts from now.
  void again();

 private:
  CheckReads::Slot* slot_ = nullptr;
};

// The place an abandoned read still waits on that `path` is, or lies below (a read of it would wait
// with that one): then it is not to be read.
std::optional<std::string> known_unanswered(std::string_view path);

// Why work that was waited for ended without its answer: the caller's stop came first, or the read of
// `place` did not answer within kNoAnswerAfter (or as much work as may be is left waiting already, on
// `place`, empty when none of it is reading now).
struct NotAnswered {
  bool stopped = false;
  std::string place;
};

// Runs `work` on a thread of its own (one that ended earlier work and waits for more, else a new
// one), its reads those of a CheckReads of its own, and waits for it to end, for `stop` (when given)
// to be set, or for one of its reads to go unanswered for kNoAnswerAfter. Where no thread can be had,
// `work` runs on the caller's thread. An exception from `work` is thrown to the caller.
std::expected<void, NotAnswered> run_answering(std::function<void()> work, const std::atomic<bool>* stop);

template <typename T>
std::expected<T, NotAnswered> answer_within(std::function<T()> work,
                                            const std::atomic<bool>* stop = nullptr) {
  // Shared with the thread: when the caller has left, the thread still has somewhere to put it.
  auto answer = std::make_shared<std::optional<T>>();
  auto ended = run_answering([work = std::move(work), answer] { answer->emplace(work()); }, stop);
  if (!ended) return std::unexpected(std::move(ended).error());
  return std::move(**answer);
}

// The mount a path lies on, as the kernel lists it (/proc/self/mountinfo): its mount point and file
// system type; nothing when it cannot be read. Read without touching the mount itself.
struct MountOf {
  std::string point;
  std::string type;
};
std::optional<MountOf> mount_holding(std::string_view path);

}  // namespace kovra::platform::folders
