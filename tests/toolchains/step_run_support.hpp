// Shared by the toolchain tests: the page's side of a run in the step runner, the result record,
// a one-step sequence, one step checked and run as the run pipeline does it, npm kept offline with
// its cache in the test's own folder, and a program of the tests run with an environment of its own
// (a step in a process of its own, step_once.cpp).
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "runtime/kinds/operation.hpp"
#include "runtime/process/executor.hpp"
#include "runtime/process/facts.hpp"
#include "runtime/runs/records.hpp"
#include "runtime/runs/step_runner.hpp"
#include "runtime/scan/project_fixture_test.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime::runs::toolchain_testing {

using core::Json;
using process::Action;
using process::RunResult;

// The page's side of a run: every message as it came, in order.
struct Page {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> messages;
  RunEventSink sink;

  Page() {
    sink.emitter =
        std::make_shared<RunOutputEmitter>("0b6f2d4e-8c1a-4f3e-9d2b-5a7c6e1f0a93", [this](const Json& m) {
          std::lock_guard lock(mutex);
          messages.push_back(m);
          changed.notify_all();
          return true;
        });
  }

  void wait_for_phase(const std::string& name) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] {
      for (const Json& m : messages)
        if (m["kind"] == "phase" && m["text"] == name) return true;
      return false;
    });
  }

  std::vector<std::string> phases() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const Json& m : messages)
      if (m["kind"] == "phase") out.push_back(m["text"]);
    return out;
  }

  bool has_output() {
    std::lock_guard lock(mutex);
    return std::ranges::any_of(messages, [](const Json& m) { return m["kind"] == "output"; });
  }

  // The output of one stream, joined in the order of the messages.
  std::string stream(const std::string& name) {
    std::lock_guard lock(mutex);
    std::string out;
    for (const Json& m : messages)
      if (m["kind"] == "output" && m["stream"] == name) out += m["text"].get<std::string>();
    return out;
  }

  // Every message of this run, numbered from 0 without a gap.
  void expect_numbered_in_order() {
    std::lock_guard lock(mutex);
    for (std::size_t n = 0; n < messages.size(); ++n) {
      EXPECT_EQ(messages[n]["runId"], "0b6f2d4e-8c1a-4f3e-9d2b-5a7c6e1f0a93");
      EXPECT_EQ(messages[n]["sequence"], n);
    }
  }
};

// The result as the start command replies with it and the run's record keeps it.
inline Json result_record(const RunResult& result) { return Json::parse(serialize_run_result(result)); }

inline std::vector<PlannedStep> one_step(Action action, process::RunCommand request) {
  std::vector<PlannedStep> steps;
  steps.push_back(PlannedStep{action, std::move(request)});
  return steps;
}

// The `action` of `operations` (a plan's operations, as the service grants them) in the project at
// `root`, checked and run in the step runner as the run pipeline does it: the record of its result,
// with what it wrote to stderr, or the refusal. A Run is stopped as soon as it shows anything (a
// served site says its address).
inline std::expected<Json, std::string> run_checked_step(const std::string& root, const Json& operations,
                                                         Action action) {
  auto space = open_project_root(root);
  if (!space) return std::unexpected(space.error());
  auto read = operations_from_value(operations);
  if (!read) return std::unexpected(read.error());
  auto command = process::validate_executor_request(*space, action, {}, std::nullopt, *read);
  if (!command) return std::unexpected(command.error());
  auto scan = scan_project_space(*space);
  auto facts = process::collect_runtime_facts(*space);
  if (!scan || !facts) return std::unexpected("the project cannot be scanned");
  const StepChecks checks{*space, {}, scan->manifest, Json::object(), Json{{"runtime_facts", *facts}}};
  process::StopFlag stop{false};
  process::StdinSlot stdin_slot;
  Page page;
  page.sink.run_output_count = 0;
  StepRunContext context{page.sink, stdin_slot};
  std::atomic<bool> ended{false};
  std::thread stopper;
  if (action == Action::Run) {
    stopper = std::thread([&] {
      while (!ended.load() && !page.has_output()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      stop.store(true);
    });
  }
  auto built = run_pipeline_steps(one_step(action, std::move(*command)), stop, checks, context);
  ended.store(true);
  if (stopper.joinable()) stopper.join();
  if (!built) return std::unexpected(built.error());
  Json record = result_record(*built);
  record["stderr"] = page.stream("stderr");
  return record;
}

// npm reads its settings from the user's folder (HOME is one of the variables a child receives):
// offline, its cache in the test's folder, no update check.
struct OfflineNpm {
  fixture::Folder home;
  fixture::ScopedEnv env{"HOME", home.path()};
  OfflineNpm() {
    home.write(".npmrc", "offline=true\ncache=" + home.file("npm-cache") +
                             "\nupdate-notifier=false\nfund=false\naudit=false\n");
  }
};

// Runs `program` with `arguments` and `environment`, its standard output read to its end; what it
// printed, or why it could not run.
inline std::string output_of(const std::string& program, std::vector<std::string> arguments,
                             std::vector<std::string> environment) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; spawned == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (spawned != 0) return std::string("cannot start ") + program + ": " + std::strerror(spawned);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// The program `program` placed in `folder` as `name`, where another account reaches it (the build tree
// may lie below a folder another account cannot enter): a link of the build's file, else a copy,
// that everyone may run. False when it could not be placed.
inline bool placed_for_every_account(const std::filesystem::path& program,
                                     const std::filesystem::path& folder, const std::string& name) {
  std::error_code failed;
  std::filesystem::create_hard_link(program, folder / name, failed);
  if (failed) std::filesystem::copy_file(program, folder / name, failed);
  return !failed && ::chmod((folder / name).c_str(), 0755) == 0;
}

}  // namespace kovra::runtime::runs::toolchain_testing
