// Shared by the toolchain tests: the page's side of a run in the step runner, the result record,
// a one-step sequence, one step checked and run as the run pipeline does it, and npm kept offline
// with its cache in the test's own folder.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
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

}  // namespace kovra::runtime::runs::toolchain_testing
