#include "platform/folders/place_reads.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace kovra::platform::folders {
namespace {

using ReadClock = std::chrono::steady_clock;

// How often a caller looks at its stop and at the reads of the work it waits for.
constexpr std::chrono::milliseconds kCallerLooksEvery{20};

std::int64_t ticks_of(ReadClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

ReadClock::time_point time_of_ticks(std::int64_t at) {
  return ReadClock::time_point(std::chrono::duration_cast<ReadClock::duration>(std::chrono::nanoseconds(at)));
}

// 0 means no read, so a read is never said to begin at tick 0.
std::int64_t read_began_now() { return std::max<std::int64_t>(ticks_of(ReadClock::now()), 1); }

// The work the calling thread reads for, and its slot in it.
thread_local std::shared_ptr<CheckReads> thread_check;
thread_local CheckReads::Slot* thread_slot = nullptr;

bool path_at_or_below(std::string_view folder, std::string_view path) {
  if (folder.empty()) return false;
  if (folder == "/") return path.starts_with('/');
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// Threads that ran a piece of work to its end wait a while for the next, so that a check (some 0.1 ms
// when little changed) does not pay for a thread's start each time; work that never ends keeps its
// thread, and a new one is made whenever none is free. Never destroyed, as its threads outlive it; a
// child forked from the process starts with none (its copy would count threads it does not have).
class SpareThreads {
 public:
  static SpareThreads& shared() {
    static SpareThreads* threads = [] {
      ::pthread_atfork(nullptr, nullptr, [] { threads = new SpareThreads(); });
      return new SpareThreads();
    }();
    return *threads;
  }

  // False when no thread could be had.
  bool run(std::function<void()> work) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (idle_ > waiting_.size()) {
        waiting_.push_back(std::move(work));
        wake_.notify_one();
        return true;
      }
    }
    try {
      std::thread([this, work = std::move(work)]() mutable {
        work();
        work = nullptr;
        serve();
      }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

 private:
  static constexpr std::chrono::seconds kSpareFor{30};

  void serve() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      ++idle_;
      const bool more = wake_.wait_for(hold, kSpareFor, [&] { return !waiting_.empty(); });
      --idle_;
      if (!more) return;
      std::function<void()> work = std::move(waiting_.front());
      waiting_.pop_front();
      hold.unlock();
      work();
      work = nullptr;
      hold.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> waiting_;
  std::size_t idle_ = 0;
};

}  // namespace

// The work left waiting by its callers: never destroyed, as abandoned threads may still reach it while
// the process's static objects are torn down at exit. A child forked from the process starts with none
// left waiting: the threads its copy names are not the child's.
struct Abandoned {
  std::mutex lock;
  std::vector<std::shared_ptr<CheckReads>> checks;
  std::atomic<std::size_t> count{0};

  static Abandoned& registry() {
    static Abandoned* registry = [] {
      ::pthread_atfork(nullptr, nullptr, [] { registry = new Abandoned(); });
      return new Abandoned();
    }();
    return *registry;
  }

  // The caller leaves `check`: unless it ended meanwhile, it is counted until it does.
  void leave(const std::shared_ptr<CheckReads>& check) {
    const std::lock_guard<std::mutex> hold(lock);
    if (check->ended_ || check->abandoned_) return;
    check->abandoned_ = true;
    checks.push_back(check);
    count.store(checks.size());
  }

  // The work of `check` has returned.
  void ended(const std::shared_ptr<CheckReads>& check) {
    const std::lock_guard<std::mutex> hold(lock);
    check->ended_ = true;
    std::erase(checks, check);
    count.store(checks.size());
  }

  // The longest-waiting read of the work left waiting, when as many are left as may be.
  std::optional<std::string> full() {
    const std::lock_guard<std::mutex> hold(lock);
    if (checks.size() < kMostAbandoned) return std::nullopt;
    std::optional<CheckReads::UnderWay> longest;
    for (const auto& check : checks) {
      auto under_way = check->longest();
      if (under_way && (!longest || under_way->since < longest->since)) longest = std::move(under_way);
    }
    return longest ? longest->place : std::string();
  }

  std::optional<std::string> unanswered_at(std::string_view path) {
    const std::lock_guard<std::mutex> hold(lock);
    const std::int64_t before = ticks_of(ReadClock::now() - kNoAnswerAfter);
    for (const auto& check : checks) {
      const std::lock_guard<std::mutex> slots(check->lock_);
      for (CheckReads::Slot& slot : check->slots_) {
        const std::int64_t since = slot.since.load();
        if (since == 0 || since > before) continue;
        const std::lock_guard<std::mutex> reading(slot.lock);
        if (path_at_or_below(slot.place, path)) return slot.place;
      }
    }
    return std::nullopt;
  }
};

std::optional<CheckReads::UnderWay> CheckReads::longest() const {
  const std::lock_guard<std::mutex> hold(lock_);
  std::optional<UnderWay> out;
  for (Slot& slot : slots_) {
    const std::int64_t since = slot.since.load();
    if (since == 0 || (out && time_of_ticks(since) >= out->since)) continue;
    const std::lock_guard<std::mutex> reading(slot.lock);
    out = UnderWay{slot.place, time_of_ticks(since)};
  }
  return out;
}

std::shared_ptr<CheckReads> CheckReads::of_this_thread() { return thread_check; }

WorkingFor::WorkingFor(std::shared_ptr<CheckReads> check)
    : check_(std::move(check)), previous_check_(thread_check), previous_slot_(thread_slot) {
  if (check_) {
    const std::lock_guard<std::mutex> hold(check_->lock_);
    auto free = std::find_if(check_->slots_.begin(), check_->slots_.end(),
                             [](const CheckReads::Slot& slot) { return !slot.taken; });
    slot_ = free != check_->slots_.end() ? &*free : &check_->slots_.emplace_back();
    slot_->taken = true;
  }
  thread_check = check_;
  thread_slot = slot_;
}

WorkingFor::~WorkingFor() {
  if (check_) {
    slot_->since.store(0);
    const std::lock_guard<std::mutex> hold(check_->lock_);
    slot_->taken = false;
  }
  thread_check = std::move(previous_check_);
  thread_slot = previous_slot_;
}

ReadingPlace::ReadingPlace(std::string_view place) : slot_(thread_slot) {
  if (slot_ == nullptr) return;
  {
    const std::lock_guard<std::mutex> hold(slot_->lock);
    slot_->place.assign(place);
  }
  slot_->since.store(read_began_now());
}

ReadingPlace::~ReadingPlace() {
  if (slot_ != nullptr) slot_->since.store(0);
}

void ReadingPlace::again() {
  if (slot_ != nullptr) slot_->since.store(read_began_now());
}

std::optional<std::string> known_unanswered(std::string_view path) {
  Abandoned& abandoned = Abandoned::registry();
  if (abandoned.count.load(std::memory_order_relaxed) == 0) return std::nullopt;
  return abandoned.unanswered_at(path);
}

std::expected<void, NotAnswered> run_answering(std::function<void()> work, const std::atomic<bool>* stop) {
  if (stop != nullptr && stop->load()) return std::unexpected(NotAnswered{true, {}});
  Abandoned& abandoned = Abandoned::registry();
  if (auto full = abandoned.full()) return std::unexpected(NotAnswered{false, std::move(*full)});
  // Shared with the thread, which may outlive the wait.
  struct Waiting {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::exception_ptr failure;
    std::shared_ptr<CheckReads> reads = std::make_shared<CheckReads>();
  };
  auto waiting = std::make_shared<Waiting>();
  auto body = [waiting, work = std::move(work)] {
    std::exception_ptr failure;
    {
      const WorkingFor reading(waiting->reads);
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    Abandoned::registry().ended(waiting->reads);
    const std::lock_guard<std::mutex> hold(waiting->lock);
    waiting->failure = failure;
    waiting->done = true;
    waiting->ended.notify_all();
  };
  // No thread to be had: the work runs here, as it did before anything waited for it.
  if (!SpareThreads::shared().run(body)) body();
  std::unique_lock<std::mutex> lock(waiting->lock);
  for (;;) {
    if (waiting->ended.wait_for(lock, kCallerLooksEvery, [&] { return waiting->done; })) {
      if (waiting->failure) std::rethrow_exception(waiting->failure);
      return {};
    }
    std::optional<NotAnswered> left;
    if (stop != nullptr && stop->load()) {
      left = NotAnswered{true, {}};
    } else if (auto longest = waiting->reads->longest();
               longest && ReadClock::now() - longest->since > kNoAnswerAfter) {
      left = NotAnswered{false, std::move(longest->place)};
    }
    if (left) {
      lock.unlock();
      abandoned.leave(waiting->reads);
      return std::unexpected(std::move(*left));
    }
  }
}

std::optional<MountOf> mount_holding(std::string_view path) {
  std::ifstream table("/proc/self/mountinfo");
  if (!table) return std::nullopt;
  // A mount point is written with its space, tab, newline and backslash as octal escapes.
  const auto unescaped = [](const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 3 < text.size() &&
          std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                      text.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                      [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::optional<MountOf> best;
  for (std::string line; std::getline(table, line);) {
    // id parent major:minor root mount-point options [optional fields] - type source super-options
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    std::string field;
    while (fields >> field && field != "-") {
    }
    std::string type;
    if (!(fields >> type)) continue;
    point = unescaped(point);
    // Of mounts over one another at the same point the last listed is the one seen.
    if (path_at_or_below(point, path) && (!best || point.size() >= best->point.size()))
      best = MountOf{std::move(point), std::move(type)};
  }
  return best;
}

}  // namespace kovra::platform::folders
