// A Java project's Build, Test and Run through the step runner with the machine's own javac and
// java leave nothing outside the project. A JVM keeps a file of performance counters for monitoring
// tools, /tmp/hsperfdata_<user>/<pid>, mapped into its memory while it runs (the folder stays after
// it, the file too when it is killed), and it ignores TMPDIR for it. Other programs of this user may
// use that folder at the same time, so what is judged is each JVM of the step itself: while the step
// runs, every process whose command line names the project is looked at, and none may have such a
// file mapped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/private_scratch_test.hpp"
#include "runtime/kinds/operation.hpp"
#include "runtime/kinds/standard_project.hpp"
#include "runtime/process/executor.hpp"
#include "runtime/process/facts.hpp"
#include "runtime/process/standard_native.hpp"
#include "runtime/runs/step_runner.hpp"

namespace kovra::runtime::runs {
namespace {

namespace fs = std::filesystem;
using core::Json;
using process::Action;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Looks at every process of the machine, over and over while a step runs: those whose command line
// names `marker` (the project's folder) are the step's, and each is noted, with whether it has a
// perf-data file mapped.
class JvmWatch {
 public:
  explicit JvmWatch(std::string marker) : marker_(std::move(marker)), thread_([this] { watch(); }) {}
  ~JvmWatch() { finish(); }

  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::set<pid_t> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::set<pid_t> with_perf_data() {
    std::lock_guard lock(mutex_);
    return with_perf_data_;
  }

 private:
  void watch() {
    while (!stop_) {
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string command = read_all(entry.path() / "cmdline");
        if (command.find(marker_) == std::string::npos) continue;
        const std::string first = command.substr(0, command.find('\0'));
        const std::string program = fs::path(first).filename();
        if (program != "java" && program != "javac") continue;
        const pid_t pid = std::stoi(name);
        const bool mapped = read_all(entry.path() / "maps").find("/hsperfdata_") != std::string::npos;
        std::lock_guard lock(mutex_);
        seen_.insert(pid);
        if (mapped) with_perf_data_.insert(pid);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::string marker_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::set<pid_t> seen_;
  std::set<pid_t> with_perf_data_;
  std::thread thread_;
};

TEST(JavaLeftovers, BuildTestAndRunMapNoPerformanceDataFile) {
  test::PrivateScratch scratch;
  const fs::path root = fs::canonical(scratch.path());
  const auto write = [&](const std::string& path, const std::string& text) {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path) << text;
  };
  // The mains wait a little, so that the watch sees their JVMs as surely as javac's.
  write("src/app/Main.java",
        "package app;\npublic class Main {\n  public static void main(String[] args) throws Exception {\n"
        "    Thread.sleep(400);\n    System.out.println(\"ran\");\n  }\n}\n");
  write("src/app/MainTest.java",
        "package app;\npublic class MainTest {\n  public static void main(String[] args) throws Exception {\n"
        "    Thread.sleep(400);\n    System.out.println(\"tested\");\n  }\n}\n");
  auto space = open_project_root(root.string());
  ASSERT_TRUE(space.has_value()) << space.error();
  auto scan = scan_project_space(*space);
  ASSERT_TRUE(scan.has_value()) << scan.error();
  auto facts = collect_standard_facts(*space);
  ASSERT_TRUE(facts.has_value()) << facts.error();
  auto standard = parse_project_file(scan->manifest, *facts);
  ASSERT_TRUE(standard.has_value() && standard->has_value())
      << (standard ? "not standard" : standard.error());
  auto runtime_facts = process::collect_runtime_facts(*space);
  ASSERT_TRUE(runtime_facts.has_value()) << runtime_facts.error();

  for (Action action : {Action::Build, Action::Test, Action::Run}) {
    const std::string word(process::action_text(action));
    SCOPED_TRACE(word);
    auto operations = operations_from_value(Json::array({build_standard_operation(**standard, word)}));
    ASSERT_TRUE(operations.has_value()) << operations.error();
    auto command = process::validate_executor_request(*space, action, {}, std::nullopt, *operations);
    ASSERT_TRUE(command.has_value()) << command.error();
    auto now = scan_project_space(*space);
    ASSERT_TRUE(now.has_value()) << now.error();
    const StepChecks checks{
        *space, {}, now->manifest, Json::object(), Json{{"runtime_facts", *runtime_facts}}};

    std::string output;
    RunEventSink sink;
    sink.run_output_count = 0;
    sink.emitter =
        std::make_shared<RunOutputEmitter>("0b6f2d4e-8c1a-4f3e-9d2b-5a7c6e1f0a93", [&](const Json& m) {
          if (m["kind"] == "output") output += m["text"].get<std::string>();
          return true;
        });
    process::StopFlag stop{false};
    process::StdinSlot stdin_slot;
    StepRunContext context{sink, stdin_slot};
    std::vector<PlannedStep> steps;
    steps.push_back(PlannedStep{action, std::move(*command)});

    JvmWatch watch(root.string());
    auto ran = run_pipeline_steps(std::move(steps), stop, checks, context);
    watch.finish();
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(ran->exit_code, 0) << output;
    EXPECT_EQ(output.find("Picked up"), std::string::npos) << output;
    const std::string printed = action == Action::Test ? "tested" : action == Action::Run ? "ran" : "";
    EXPECT_NE(output.find(printed), std::string::npos) << output;

    // The step's JVM was seen, and it kept no performance counters in a file.
    EXPECT_FALSE(watch.seen().empty());
    EXPECT_TRUE(watch.with_perf_data().empty()) << watch.with_perf_data().size() << " JVM(s) mapped one";
  }
}

}  // namespace
}  // namespace kovra::runtime::runs
