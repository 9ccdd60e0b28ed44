#include "runtime/process/runner.hpp"

#include <string.h>

#include <deque>
#include <filesystem>
#include <system_error>

#include "platform/process/tree.hpp"
#include "runtime/kinds/open_folder_words.hpp"
#include "runtime/kinds/tool_lookup.hpp"
#include "runtime/process/environment.hpp"
#include "runtime/process/listeners.hpp"
#include "runtime/process/output.hpp"
#include "runtime/process/prestart.hpp"
#include "runtime/process/surroundings.hpp"

namespace kovra::runtime::process {

using platform::process::ChildState;
using platform::process::Endpoint;
using platform::process::Pipe;
using platform::process::ProcessTree;
using platform::process::UniqueFd;
namespace fs = std::filesystem;

std::string_view action_text(Action action) {
  switch (action) {
    case Action::Build:
      return "build";
    case Action::Test:
      return "test";
    case Action::Run:
      return "run";
  }
  return "build";
}

std::optional<Action> action_from_text(std::string_view text) {
  for (Action action : {Action::Build, Action::Test, Action::Run}) {
    if (action_text(action) == text) return action;
  }
  return std::nullopt;
}

std::string_view run_status_text(RunStatus status) {
  switch (status) {
    case RunStatus::Completed:
      return "COMPLETED";
    case RunStatus::Cancelled:
      return "CANCELLED";
    case RunStatus::Stopped:
      return "STOPPED";
    case RunStatus::Timeout:
      return "TIMEOUT";
    case RunStatus::OutputLimit:
      return "OUTPUT_LIMIT";
    case RunStatus::ProcessError:
      return "PROCESS_ERROR";
    case RunStatus::PipeError:
      return "PIPE_ERROR";
    case RunStatus::Failed:
      return "FAILED";
  }
  return "FAILED";
}

namespace {

// Serialises the start of every child of the application. With close-on-exec pipes no child can
// inherit another run's pipe ends anyway; the lock keeps starts one at a time, as the rest of the
// application expects, and is never held while a child runs.
core::Guarded<int>& startup_lock() {
  static core::Guarded<int> lock(0);
  return lock;
}

RunResult cancelled_result() { return RunResult{RunStatus::Cancelled, std::nullopt, 0, 0, 0, 0}; }

// What the user is told when the program could not be started: nothing of it ran, nor will it later.
// A failure of the system names the program, as the step started it (the name it runs as, else its
// file's), and the system's reason, in the same words whatever the desktop's language.
std::string start_failure_text(int error, const RunCommand& command) {
  switch (error) {
    case platform::process::kStartNotAnswered:
      return std::string(kMsgStartNotAnswered);
    case platform::process::kStartAttributesChanged:
      return std::string(kMsgStartAttributesChanged);
    default: {
      const std::string& started = command.program_name.empty() ? command.program : command.program_name;
      std::string program = shown_name(fs::path(started).filename().native());
      // A tool that runs in another program (npm's script in node) is named as the step knows it,
      // with the program that failed to start beside it.
      const std::string& tool = command.surroundings.tool;
      if (!tool.empty() && tool != program) program = shown_name(tool) + " (" + program + ")";
      const char* reason = ::strerrordesc_np(error);
      return "เปิด " + program + " ไม่สำเร็จ (" +
             (reason != nullptr ? std::string(reason) : "errno " + std::to_string(error)) + ") ยังไม่เริ่มรัน";
    }
  }
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
}

}  // namespace

std::expected<RunResult, std::string> run_process_tree(RunCommand command, StopFlag& stop,
                                                       StdinSlot& stdin_slot, const RunSink& sink,
                                                       const RunnerLimits& limits) {
  // Checks before the start.
  const auto start = std::chrono::steady_clock::now();
  if (stop.load()) return cancelled_result();
  // Who may change the project's tree, the folders around it and what the environment the child gets
  // points at are judged now, not when the plan was checked (an earlier step may have installed something
  // since), and before anything is made for the command: a refused step leaves nothing behind. The child gets
  // the very block judged. The check runs on a thread of its own: a place that does not answer refuses
  // the step within seconds, and a stop ends the wait at once, as a stop before the check does.
  auto environment = build_child_environment(tool_of(command));
  const std::vector<std::string>& judged = environment ? *environment : environment.error().judged;
  auto refused = step_refused_before_start(command, judged, stop);
  if (!refused) return cancelled_result();
  if (*refused) return std::unexpected(std::move(**refused));
  // Nothing starts without a temporary folder of its own.
  if (!environment) return std::unexpected(std::move(environment.error().refusal));
  if (command.check_runtime_files) {
    for (const auto& path : command.required_paths) {
      if (!check_runtime_path(command.working_dir, path)) {
        return std::unexpected("Runtime required file missing or unsafe: " + path);
      }
    }
    if (auto locked = lock_target_dir(command.manifest_guard.folders, command.working_dir); !locked) {
      return std::unexpected(locked.error());
    }
    if (auto locked = lock_private_environment(command.manifest_guard.folders, command.working_dir,
                                               command.environment);
        !locked) {
      return std::unexpected(locked.error());
    }
  } else if (auto checked = check_operation_paths(command); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto outputs = check_target_outputs(command.working_dir, command.outputs); !outputs) {
    return std::unexpected(outputs.error());
  }

  // Start, under the process startup lock.
  std::unique_ptr<ProcessTree> tree;
  UniqueFd stdout_read;
  UniqueFd stderr_read;
  {
    auto lock = startup_lock().lock();
    if (!lock) return std::unexpected("Process startup lock unavailable");
    if (stop.load()) return cancelled_result();
    Pipe out;
    Pipe err;
    Pipe in;
    if (platform::process::make_pipe(out) != 0 || platform::process::make_pipe(err) != 0 ||
        platform::process::make_pipe(in) != 0) {
      return std::unexpected("สร้าง stdout/stdin pipe ไม่สำเร็จ");
    }
    // The program was found outside the project when the command was planned; a link or folder
    // swapped in since then must not start a project file in its place.
    if (!command.tool_root.empty()) {
      if (auto same = recheck_tool_program(command.tool_root, command.program); !same)
        return std::unexpected(same.error());
    }
    platform::process::SpawnRequest request;
    request.program = command.program;
    request.name = command.program_name;
    request.arguments = command.arguments;
    request.working_dir = command.working_dir;
    request.environment = std::move(*environment);
    request.stdin_fd = in.read.get();
    request.stdout_fd = out.write.get();
    request.stderr_fd = err.write.get();
    auto spawned = platform::process::spawn_tree(request);
    if (!spawned) return std::unexpected(start_failure_text(spawned.error(), command));
    tree = std::move(*spawned);
    {
      auto slot = stdin_slot.lock();
      if (!slot) return std::unexpected("stdin ไม่พร้อม");  // the tree is stopped as it is released
      **slot = std::move(in.write);
    }
    // The child holds its own copies now; ours must go, or the pipes never reach their end.
    out.write.reset();
    err.write.reset();
    in.read.reset();
    stdout_read = std::move(out.read);
    stderr_read = std::move(err.read);
  }

  // Output. Both pipes are read on this thread, in the same wait that notices the child's end.
  RunStatus status = RunStatus::Completed;
  auto deliver = [&](std::string_view stream, std::string_view text) {
    if (sink(stream, text)) stop.store(true);
  };
  deliver("phase", "running");

  RunOutputPipes pipes(std::move(stdout_read), std::move(stderr_read));
  // During a Run the listening ports are scanned beside the output, never in the loop below that
  // drains it.
  std::optional<ListenerWatch> listener_watch;
  if (command.action == Action::Run) {
    try {
      listener_watch.emplace([&tree] { return list_job_listeners(*tree); }, kListenerScanPeriod);
    } catch (const std::system_error&) {
      // Without its scan the run cannot be supervised; stop the tree and report it.
      tree->terminate();
      return std::unexpected("เริ่มอ่าน output ของโปรแกรมไม่สำเร็จ หยุดโปรแกรมแล้ว");
    }
  }

  // Supervision cycles.
  std::optional<std::int32_t> exit_code;
  int ended_streams = 0;
  bool exited = false;
  bool terminated = false;
  std::uint64_t admitted[2] = {0, 0};
  OutputDecoder decoders[2];
  std::string scratch;
  std::vector<Endpoint> reported;
  // The child is looked at whenever the output pauses and at least once per supervision wait while
  // it flows, not once per chunk.
  auto last_look = start - kSupervisionWait;
  bool idle = true;
  std::deque<PipeMessage> pending;

  auto terminate_tree = [&] { tree->terminate(); };
  auto stop_watches = [&] {
    listener_watch.reset();  // it reads the tree
  };

  while (ended_streams < 2 || !exited || !pending.empty()) {
    const auto now = std::chrono::steady_clock::now();
    if (!exited) {
      ChildState child;  // Running unless looked at
      if (idle || now - last_look >= kSupervisionWait) {
        last_look = now;
        child = tree->poll_child();
      }
      if (child.kind == ChildState::WaitFailed) {
        stop_watches();
        tree.reset();
        return std::unexpected("ตรวจสถานะ process ไม่สำเร็จ");
      }
      if (child.kind != ChildState::Running) {
        if (child.kind == ChildState::Unreadable) {
          // Its holder was lost (killed from outside, or stopped at the start): the program ran, or
          // may have, and how it ended is unknown, so no exit code is made up for it.
          status = RunStatus::ProcessError;
        } else {
          exit_code = child.exit_code;
        }
        // Whatever the child left running goes with it.
        terminate_tree();
        exited = true;
      } else if (!terminated) {
        if (stop.load()) {
          if (status == RunStatus::Completed) status = RunStatus::Stopped;
          terminate_tree();
          terminated = true;
        } else if (command.action != Action::Run && now - start > limits.timeout) {
          if (status == RunStatus::Completed) status = stop.load() ? RunStatus::Stopped : RunStatus::Timeout;
          terminate_tree();
          terminated = true;
        } else if (listener_watch) {
          if (auto endpoints = listener_watch->take(); endpoints && *endpoints != reported) {
            reported = std::move(*endpoints);
            deliver("listener", listener_text(reported));
          }
        }
      }
    }

    if (pending.empty()) {
      if (ended_streams == 2) {
        // Both pipes have ended but the child has not been seen to end yet (its descriptors close
        // a moment before it exits): wait on the child itself instead of spinning on a closed
        // channel.
        if (!exited) tree->wait_child(kSupervisionWait);
        idle = true;
        continue;
      }
      // The child's end wakes the wait as well, so that it is looked at at once (nothing read:
      // idle).
      idle = !pipes.wait_and_read(kSupervisionWait, exited ? -1 : tree->end_fd(), pending);
    }
    // The messages taken at once are handled one by one; a stop asked for by the sink (or by
    // anyone) is acted on before the next one, as when they came singly.
    while (!pending.empty()) {
      const PipeMessage message = std::move(pending.front());
      pending.pop_front();
      if (message.kind == PipeMessage::End) {
        ++ended_streams;
      } else if (message.kind == PipeMessage::Error) {
        stop.store(true);
        status = RunStatus::PipeError;
      } else {
        const std::uint64_t total = admitted[0] + admitted[1];
        if (total + message.bytes.size() > limits.output_cap) {
          if (!terminated) {
            terminate_tree();
            status = RunStatus::OutputLimit;
          }
          terminated = true;
        } else {
          const int index = message.stream == "stdout" ? 0 : 1;
          admitted[index] += message.bytes.size();
          const std::string_view text = decode_output_view(decoders[index], message.bytes, false, scratch);
          if (!text.empty()) deliver(message.stream, text);
        }
      }
      if (stop.load() && !terminated && !exited) break;
    }
  }

  // End of the run. Both pipes have ended: nothing reads them any more.
  stop_watches();
  {
    auto slot = stdin_slot.lock();
    if (!slot) return std::unexpected("stdin ไม่พร้อม");
    (*slot)->reset();
  }
  for (int index = 0; index < 2; ++index) {
    const std::string_view rest = decode_output_view(decoders[index], {}, true, scratch);
    if (!rest.empty()) sink(index == 0 ? "stdout" : "stderr", rest);
  }
  return RunResult{status,      exit_code,   elapsed_ms(start),
                   admitted[0], admitted[1], decoders[0].replacements + decoders[1].replacements};
}

}  // namespace kovra::runtime::process
