// What the run command tests share: the chat tests' page (states against the loopback fixture
// service, an open throw-away project, calls through the real dispatcher) with helpers to start a
// Build, Test or Run, wait for its output, and read the numbered run messages it sent.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/runs/runtime.hpp"
#include "app/runs/runtime_prepare.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "runtime/files/testdata/temp_project.hpp"
#include "runtime/kinds/standard_project.hpp"
#include "runtime/process/standard_native.hpp"
#include "tests/chat/harness.hpp"
#include "tests/fixture_service/runtime.hpp"
#include "tests/runs/standard_operation.hpp"

namespace kovra::app::testing {

// One standard operation as the service sends it.
inline core::Json operation_value(const std::string& tool, std::vector<std::string> arguments,
                                  const std::string& manifest, std::vector<std::string> required_paths) {
  return core::Json{{"tool", tool},
                    {"arguments", std::move(arguments)},
                    {"manifest", manifest},
                    {"required_paths", std::move(required_paths)}};
}

class RunPage : public ChatPage {
 public:
  using ChatPage::ChatPage;

  // The start_runtime arguments; `extra` is laid over them (inputId, pipeline, installDependencies).
  core::Json start_args(const std::string& run_id, const std::string& action, std::vector<std::string> args,
                        std::uint64_t channel, const core::Json& extra = core::Json::object()) {
    core::Json call = {{"runId", run_id},
                       {"projectId", project_id()},
                       {"action", action},
                       {"args", std::move(args)},
                       {"onEvent", {{"__kovraChannel", channel}}}};
    for (const auto& [key, value] : extra.items()) call[key] = value;
    return call;
  }

  // The run messages a channel carried, in the order received.
  std::vector<core::Json> run_events(std::uint64_t channel) {
    std::lock_guard lock(mutex);
    return channel_messages[channel];
  }

  std::vector<std::string> phases(std::uint64_t channel) {
    std::vector<std::string> out;
    for (const core::Json& event : run_events(channel)) {
      if (event["kind"] == "phase") out.push_back(event["text"].get<std::string>());
    }
    return out;
  }

  // The text of one stream, joined in message order.
  std::string output(std::uint64_t channel, const std::string& stream) {
    std::lock_guard lock(mutex);
    return output_locked(channel, stream);
  }

  // Waits until the stream holds `text`, or the call of the same id has been answered; true when the
  // text came.
  bool wait_for_output(std::uint64_t channel, const std::string& stream, const std::string& text) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] {
      return output_locked(channel, stream).find(text) != std::string::npos || replies.contains(channel);
    });
    return output_locked(channel, stream).find(text) != std::string::npos;
  }

  // The project's execution observations in the registry.
  std::vector<core::Json> observations() {
    auto data = states.runs->lock();
    auto it = (*data)->observations.find(project_id());
    if (it == (*data)->observations.end()) return {};
    return {it->second.begin(), it->second.end()};
  }

  bool run_active() { return (*states.runs->lock())->active.has_value(); }

 private:
  std::string output_locked(std::uint64_t channel, const std::string& stream) {
    std::string out;
    for (const core::Json& event : channel_messages[channel]) {
      if (event["kind"] == "output" && event["stream"] == stream) out += event["text"].get<std::string>();
    }
    return out;
  }
};

#ifdef KOVRA_RUN_PROJECTS
// A test on a copy of one of the small projects of tests/toolchains/projects, against the loopback
// service, through its page.
class FixtureProjectTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start().has_value()); }

  // Copies the fixture project into the scratch project folder and opens it on the page.
  void open(const std::string& name) {
    std::filesystem::copy(std::filesystem::path(KOVRA_RUN_PROJECTS) / name, project_.root(),
                          std::filesystem::copy_options::recursive);
    page_ = std::make_unique<RunPage>(service_.origin(), store_root_);
    page_->open_project(project_.root());
  }

  // The service grants the next Build, Test or Run with these operations.
  void grant(core::Json operations) {
    service_.route(std::string(kRuntimePrepareRoute),
                   fixture::runtime_prepare({.record = {{"operations", std::move(operations)},
                                                        {"consent_message", "รันโปรเจกต์ในเครื่องนี้"}}}));
  }

  fixture::FixtureService service_;
  runtime::testing::TempProject project_;
  std::optional<std::filesystem::path> store_root_;  // the page's local store, when a test keeps one
  std::unique_ptr<RunPage> page_;
};
#endif

// The sequence numbers of a run's messages count from 0 without gaps and all carry the run id.
inline ::testing::AssertionResult numbered_without_gaps(const std::vector<core::Json>& events,
                                                        const std::string& run_id) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i]["sequence"] != i)
      return ::testing::AssertionFailure() << "message " << i << ": " << events[i];
    if (events[i]["runId"] != run_id) return ::testing::AssertionFailure() << "run id of " << events[i];
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kovra::app::testing
