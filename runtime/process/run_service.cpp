#include "runtime/process/run_service.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "core/utf8.hpp"

namespace kovra::runtime::process {
namespace {

// Unbounded first-in-first-out channel from the process threads to the supervising thread. It
// reports closed once every sender is gone and the queue is empty.
class EventChannel {
 public:
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    {
      std::lock_guard lock(mutex_);
      --senders_;
    }
    cv_.notify_all();
  }
  bool send(RunServiceEvent event) {
    {
      std::lock_guard lock(mutex_);
      if (!receiver_alive_) return false;
      queue_.push_back(std::move(event));
    }
    cv_.notify_one();
    return true;
  }
  std::optional<RunServiceEvent> receive() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    if (queue_.empty()) return std::nullopt;
    RunServiceEvent event = std::move(queue_.front());
    queue_.pop_front();
    return event;
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_alive_ = false;
    queue_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<RunServiceEvent> queue_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
};

std::string label_of(const std::string& program) {
  return core::utf8_decode_lossy(std::filesystem::path(program).filename().string());
}

std::string merged_listeners(const std::vector<std::string>& slots) {
  std::string merged;
  bool first = true;
  for (const auto& slot : slots) {
    if (slot.empty()) continue;
    if (!first) merged += '\n';
    merged += slot;
    first = false;
  }
  return merged;
}

// What the supervising thread adds up over the events of the group.
struct GroupTally {
  RunStatus status = RunStatus::Stopped;
  std::optional<std::int32_t> exit_code;
  std::uint64_t stdout_bytes = 0;
  std::uint64_t stderr_bytes = 0;
  std::uint64_t replacements = 0;
  std::optional<std::string> error;
};

// Takes the events of the group until every process has finished (or the channel closed) and
// delivers them to the sink; sets the stop flag on every stop condition of the group.
GroupTally drain_events(EventChannel& channel, const std::vector<std::string>& labels, StopFlag& stop,
                        const RunSink& sink) {
  const std::size_t count = labels.size();
  std::vector<std::string> listener_slots(count);
  GroupTally tally;
  std::uint64_t output_total = 0;
  std::size_t finished = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

  while (finished < count) {
    auto event = channel.receive();
    if (!event) {
      stop.store(true);
      tally.error = "Run service channel closed";
      break;
    }
    if (event->kind == RunServiceEvent::Output) {
      if (event->stream == "listener") {
        listener_slots[event->index] = std::move(event->text);
        if (sink("listener", merged_listeners(listener_slots))) stop.store(true);
        continue;
      }
      if (event->stream == "stdout" || event->stream == "stderr") {
        const std::uint64_t size = event->text.size();
        output_total = output_total > kMax - size ? kMax : output_total + size;
      }
      if (output_total > kOutputCap) {
        stop.store(true);
        tally.status = RunStatus::OutputLimit;
        continue;
      }
      if (sink(event->stream, event->text)) stop.store(true);
      continue;
    }

    listener_slots[event->index].clear();
    ++finished;
    sink("listener", merged_listeners(listener_slots));
    auto& outcome = *event->outcome;
    if (!outcome) {
      stop.store(true);
      if (!tally.error) tally.error = outcome.error();
      continue;
    }
    const RunResult& r = *outcome;
    if (!stop.load()) {
      // This process ended on its own while the run was still wanted.
      sink("stderr",
           "Kovra: " + labels[event->index] + " exited; stopping all frontend/backend processes.\n");
      tally.exit_code = r.exit_code && *r.exit_code != 0 ? r.exit_code : std::nullopt;
      tally.status = RunStatus::Failed;
      stop.store(true);
    }
    tally.stdout_bytes += r.stdout_bytes;
    tally.stderr_bytes += r.stderr_bytes;
    tally.replacements += r.encoding_replacements;
    switch (r.status) {
      case RunStatus::Stopped:
      case RunStatus::Completed:
      case RunStatus::Cancelled:
        break;
      case RunStatus::OutputLimit:
        stop.store(true);
        tally.status = RunStatus::OutputLimit;
        break;
      default:
        if (tally.status != RunStatus::OutputLimit) {
          stop.store(true);
          tally.status = r.status;
          tally.exit_code = r.exit_code;
        }
        break;
    }
  }
  return tally;
}

}  // namespace

std::expected<RunResult, std::string> run_supervised(std::vector<RunCommand> commands, StopFlag& stop,
                                                     StdinSlot& stdin_slot, const RunSink& sink,
                                                     const RunnerLimits& limits, TreeRunner run_tree) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> labels;
  for (const auto& command : commands) labels.push_back(label_of(command.program));
  const std::size_t count = commands.size();
  EventChannel channel;

  // Slots of their own for every command but the first, so that program input always reaches the
  // first command's process.
  std::vector<std::unique_ptr<StdinSlot>> own_slots;
  std::vector<std::thread> threads;
  std::mutex fault_mutex;
  std::exception_ptr fault;

  channel.add_sender();  // the service's own sending end, until every thread has been started
  try {
    for (std::size_t i = 0; i < count; ++i) {
      StdinSlot* slot = &stdin_slot;
      if (i > 0) {
        own_slots.push_back(std::make_unique<StdinSlot>());
        slot = own_slots.back().get();
      }
      channel.add_sender();
      try {
        threads.emplace_back([&, i, slot, command = std::move(commands[i])]() mutable {
          try {
            RunSink forward = [&channel, i](std::string_view stream, std::string_view text) {
              return !channel.send(RunServiceEvent{RunServiceEvent::Output, i, std::string(stream),
                                                   std::string(text), std::nullopt});
            };
            auto outcome = run_tree(std::move(command), stop, *slot, forward, limits);
            channel.send(RunServiceEvent{RunServiceEvent::Finished, i, {}, {}, std::move(outcome)});
          } catch (...) {
            {
              std::lock_guard lock(fault_mutex);
              if (!fault) fault = std::current_exception();
            }
            // No Finished comes from this thread: end the rest of the group, so that the loop sees
            // the channel close once the others have reported.
            stop.store(true);
          }
          channel.drop_sender();
        });
      } catch (...) {
        channel.drop_sender();
        throw;
      }
    }
  } catch (...) {
    // A thread that cannot be started is a fault of the program, like a thread that ends abnormally:
    // stop what runs, wait for it, and re-throw.
    stop.store(true);
    channel.drop_sender();
    channel.close_receiver();
    for (auto& t : threads) t.join();
    throw;
  }
  channel.drop_sender();

  // The sink is the caller's code: should it throw, the group is still stopped and every thread
  // joined before the exception goes on, or the running threads would end the whole application.
  GroupTally tally;
  std::exception_ptr loop_fault;
  try {
    tally = drain_events(channel, labels, stop, sink);
  } catch (...) {
    loop_fault = std::current_exception();
  }

  const std::uint64_t elapsed = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
  stop.store(true);
  channel.close_receiver();
  for (auto& t : threads) t.join();
  if (loop_fault) std::rethrow_exception(loop_fault);
  if (fault) std::rethrow_exception(fault);
  if (tally.error) return std::unexpected(*tally.error);
  return RunResult{tally.status,       tally.exit_code,    elapsed,
                   tally.stdout_bytes, tally.stderr_bytes, tally.replacements};
}

}  // namespace kovra::runtime::process
