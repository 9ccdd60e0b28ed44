// Shared by the toolchain tests: the page's side of a run in the step runner, the result record,
// a one-step sequence, and npm kept offline with its cache in the test's own folder.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "runtime/runs/records.hpp"
#include "runtime/runs/step_runner.hpp"
#include "runtime/scan/project_fixture_test.hpp"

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
Json result_record(const RunResult& result) { return Json::parse(serialize_run_result(result)); }

std::vector<PlannedStep> one_step(Action action, process::RunCommand request) {
  std::vector<PlannedStep> steps;
  steps.push_back(PlannedStep{action, std::move(request)});
  return steps;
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
