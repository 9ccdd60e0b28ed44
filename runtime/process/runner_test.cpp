#include "runtime/process/runner.hpp"
#include "core/private_scratch_test.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include "core/scoped_env_test.hpp"
#include "platform/process/test_support.hpp"
#include "runtime/kinds/tool_lookup.hpp"
#include "runtime/process/prestart.hpp"

namespace kovra::runtime::process {
namespace {

using testing_process::alive;
using testing_process::private_helper;
using testing_process::ScratchDir;
using testing_process::wait_for_number;
namespace fs = std::filesystem;

struct Event {
  std::string stream;
  std::string text;
  bool operator==(const Event&) const = default;
};

struct Recorder {
  std::vector<Event> events;
  std::function<bool(const Event&)> stop_when = [](const Event&) { return false; };
  RunSink sink() {
    return [this](std::string_view stream, std::string_view text) {
      events.push_back({std::string(stream), std::string(text)});
      return stop_when(events.back());
    };
  }
  std::string joined(std::string_view stream) const {
    std::string out;
    for (const auto& e : events)
      if (e.stream == stream) out += e.text;
    return out;
  }
  std::size_t count(std::string_view stream) const {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.stream == stream; }));
  }
};

RunCommand helper_command(std::vector<std::string> args, Action action = Action::Build,
                          std::string working_dir = kovra::test::empty_test_folder()) {
  RunCommand command;
  command.program = private_helper();
  command.arguments = std::move(args);
  command.working_dir = std::move(working_dir);
  command.action = action;
  return command;
}

struct Outcome {
  std::expected<RunResult, std::string> result;
  Recorder recorder;
};

Outcome run(RunCommand command, RunnerLimits limits = {}, StopFlag* stop_flag = nullptr,
            std::function<bool(const Event&)> stop_when = nullptr) {
  Outcome r;
  if (stop_when) r.recorder.stop_when = stop_when;
  StopFlag local{false};
  StdinSlot slot;
  r.result =
      run_process_tree(std::move(command), stop_flag ? *stop_flag : local, slot, r.recorder.sink(), limits);
  EXPECT_FALSE((*slot.lock())->has_value());  // the slot is emptied at the end
  return r;
}

TEST(ProcessRunner, PresetStopFlagCancelsWithoutStartingAnything) {
  StopFlag stop{true};
  auto command = helper_command({"exit:3"});
  command.program = "/nonexistent/would-fail-to-start";
  Outcome r = run(std::move(command), {}, &stop);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.result->status, RunStatus::Cancelled);
  EXPECT_FALSE(r.result->exit_code);
  EXPECT_EQ(r.result->elapsed_ms, 0u);
  EXPECT_EQ(r.result->stdout_bytes + r.result->stderr_bytes + r.result->encoding_replacements, 0u);
  EXPECT_TRUE(r.recorder.events.empty());
}

TEST(ProcessRunner, EndingsGiveStatusAndExitCode) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::int32_t exit_code;
  };
  for (const Case& c :
       {Case{"silent", {}, 0}, Case{"exit 3", {"exit:3"}, 3}, Case{"killed by SIGKILL", {"raise:9"}, 137},
        Case{"killed by SIGTERM", {"raise:15"}, 143}}) {
    Outcome r = run(helper_command(c.args));
    ASSERT_TRUE(r.result) << c.name << ": " << r.result.error();
    EXPECT_EQ(r.result->status, RunStatus::Completed) << c.name;
    EXPECT_EQ(r.result->exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r.recorder.events, (std::vector<Event>{{"phase", "running"}})) << c.name;
    EXPECT_EQ(r.result->stdout_bytes + r.result->stderr_bytes, 0u) << c.name;
  }
}

TEST(ProcessRunner, OutputIsDeliveredAndCountedPerStream) {
  Outcome r = run(helper_command({"out:10000", "err:7", "out:5"}));
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.result->status, RunStatus::Completed);
  EXPECT_EQ(r.result->stdout_bytes, 10005u);
  EXPECT_EQ(r.result->stderr_bytes, 7u);
  EXPECT_EQ(r.recorder.joined("stdout"), std::string(10005, 'a'));
  EXPECT_EQ(r.recorder.joined("stderr"), std::string(7, 'b'));
  EXPECT_EQ(r.recorder.events.front(), (Event{"phase", "running"}));
  for (const auto& e : r.recorder.events) EXPECT_FALSE(e.text.empty());
}

TEST(ProcessRunner, OutputCapIsInclusiveAndTheOverflowingChunkIsDropped) {
  {
    Outcome r = run(helper_command({"out:4194000", "err:304"}));
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.result->status, RunStatus::Completed);
    EXPECT_EQ(r.result->stdout_bytes + r.result->stderr_bytes, kOutputCap);
  }
  {
    // The last byte comes in a later write: it is the chunk that would pass the cap.
    Outcome r = run(helper_command({"out:4194304", "sleep:200", "err:1", "pause"}));
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.result->status, RunStatus::OutputLimit);
    EXPECT_EQ(r.result->stdout_bytes, kOutputCap);
    EXPECT_EQ(r.result->stderr_bytes, 0u);
    EXPECT_EQ(r.recorder.count("stderr"), 0u);
    EXPECT_EQ(r.recorder.joined("stdout").size(), kOutputCap);
    EXPECT_EQ(r.result->exit_code, 137);
  }
}

TEST(ProcessRunner, BuildTimesOutAndRunDoesNot) {
  RunnerLimits limits;
  limits.timeout = std::chrono::milliseconds(300);
  Outcome build = run(helper_command({"pause"}, Action::Test), limits);
  ASSERT_TRUE(build.result) << build.result.error();
  EXPECT_EQ(build.result->status, RunStatus::Timeout);
  EXPECT_EQ(build.result->exit_code, 137);
  EXPECT_GE(build.result->elapsed_ms, 300u);

  Outcome run_action = run(helper_command({"sleep:700", "exit:4"}, Action::Run), limits);
  ASSERT_TRUE(run_action.result) << run_action.result.error();
  EXPECT_EQ(run_action.result->status, RunStatus::Completed);
  EXPECT_EQ(run_action.result->exit_code, 4);
}

TEST(ProcessRunner, StopFlagSetDuringTheRunStopsTheTree) {
  StopFlag stop{false};
  std::atomic<bool> output_seen{false};
  std::atomic<bool> ended{false};
  std::thread stopper([&] {
    // Another party (a stop command) raises the flag once the child is known to be running. A run
    // that returned before (its start refused) ends the wait, and the test reports why.
    while (!output_seen.load() && !ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.store(true);
  });
  Outcome r = run(helper_command({"out:3", "pause"}, Action::Run), {}, &stop, [&](const Event& e) {
    if (e.stream == "stdout") output_seen.store(true);
    return false;
  });
  ended.store(true);
  stopper.join();
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.result->status, RunStatus::Stopped);
  EXPECT_EQ(r.result->exit_code, 137);
  EXPECT_EQ(r.recorder.joined("stdout"), "aaa");
}

TEST(ProcessRunner, SinkAskingToStopOnThePhaseStopsTheRun) {
  StopFlag stop{false};
  Outcome r = run(helper_command({"pause"}), {}, &stop, [](const Event& e) { return e.stream == "phase"; });
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.result->status, RunStatus::Stopped);
  EXPECT_TRUE(stop.load());
}

TEST(ProcessRunner, BackgroundProcessDiesWhenTheDirectChildEnds) {
  ScratchDir dir;
  Outcome r = run(helper_command({"daemon:" + dir.file("daemon"), "sleep:100", "exit:0"}));
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.result->status, RunStatus::Completed);
  EXPECT_EQ(r.result->exit_code, 0);
  auto daemon = wait_for_number(dir.file("daemon"));
  ASSERT_TRUE(daemon);
  EXPECT_FALSE(alive(static_cast<pid_t>(*daemon)));
}

TEST(ProcessRunner, ChildThatClosesStdoutKeepsRunningUntilItEnds) {
  StopFlag stop{false};
  std::atomic<bool> stderr_seen{false};
  std::atomic<bool> ended{false};
  std::thread stopper([&] {
    while (!stderr_seen.load() && !ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ended.load()) return;  // it returned without the child's output: a refused start, say
    // stdout has ended by now; the run must still be waiting for the child.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.store(true);
  });
  Outcome r = run(helper_command({"out:2", "closeout", "err:1", "pause"}), {}, &stop, [&](const Event& e) {
    if (e.stream == "stderr") stderr_seen.store(true);
    return false;
  });
  ended.store(true);
  stopper.join();
  ASSERT_TRUE(r.result) << r.result.error();
  // The child was still there to be stopped: the run did not end with its stdout.
  EXPECT_EQ(r.result->status, RunStatus::Stopped);
  EXPECT_EQ(r.result->exit_code, 137);
  EXPECT_EQ(r.recorder.joined("stdout"), "aa");
  EXPECT_EQ(r.recorder.joined("stderr"), "b");
}

TEST(ProcessRunner, InvalidUtf8IsReplacedAndCounted) {
  // "a", 0xFF, "b", then E2 82 left unfinished at the end of the stream.
  Outcome r = run(helper_command({"outx:61FF62E282"}));
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.result->stdout_bytes, 5u);
  EXPECT_EQ(r.result->encoding_replacements, 2u);
  EXPECT_EQ(r.recorder.joined("stdout"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // The unfinished sequence comes last, from the flush at the end.
  EXPECT_EQ(r.recorder.events.back(), (Event{"stdout", "\xEF\xBF\xBD"}));
}

TEST(ProcessRunner, RunReportsListenerChangesOfTheTree) {
  ScratchDir dir;
  // The child keeps each state until the test has seen it reported, so slow scans on a busy machine
  // cannot skip one.
  auto touch = [&](const std::string& name) { std::ofstream(dir.file(name)) << ""; };
  Outcome r = run(helper_command({"listen4:127.0.0.1:" + dir.file("port"), "waitfile:" + dir.file("seen"),
                                  "unlisten", "waitfile:" + dir.file("gone")},
                                 Action::Run),
                  {}, nullptr, [&](const Event& e) {
                    if (e.stream == "listener") touch(e.text.empty() ? "gone" : "seen");
                    return false;
                  });
  ASSERT_TRUE(r.result) << r.result.error();
  auto port = wait_for_number(dir.file("port"));
  ASSERT_TRUE(port);
  std::vector<Event> listeners;
  for (const auto& e : r.recorder.events)
    if (e.stream == "listener") listeners.push_back(e);
  EXPECT_EQ(listeners,
            (std::vector<Event>{{"listener", "127.0.0.1:" + std::to_string(*port)}, {"listener", ""}}));
  EXPECT_EQ(r.result->status, RunStatus::Completed);
}

TEST(ProcessRunner, ListenerOfAGrandchildOnIpv6LoopbackIsReported) {
  ScratchDir dir;
  // A shell starts a setsid daemon and a listener beside it; the listener ends once the test has
  // seen its address reported.
  const std::string h = "'" + private_helper() + "'";
  std::string script = h + " daemon:'" + dir.file("d") + "' & " + h + " listen6:::1:'" + dir.file("port") +
                       "' waitfile:'" + dir.file("seen") + "'; wait";
  RunCommand command = helper_command({"-c", script}, Action::Run);
  command.program = "/bin/sh";
  std::vector<std::string> texts;
  Outcome sh = run(std::move(command), {}, nullptr, [&](const Event& e) {
    if (e.stream == "listener" && !e.text.empty()) {
      texts.push_back(e.text);
      std::ofstream(dir.file("seen")) << "";
    }
    return false;
  });
  ASSERT_TRUE(sh.result) << sh.result.error();
  auto port = wait_for_number(dir.file("port"));
  ASSERT_TRUE(port);
  EXPECT_EQ(texts, std::vector<std::string>{"[::1]:" + std::to_string(*port)});
  auto daemon = wait_for_number(dir.file("d"));
  ASSERT_TRUE(daemon);
  EXPECT_FALSE(alive(static_cast<pid_t>(*daemon)));
}

TEST(ProcessRunner, StdinSlotReachesTheChild) {
  StopFlag stop{false};
  StdinSlot slot;
  Recorder recorder;
  std::atomic<bool> ended{false};
  std::thread writer([&] {
    // Program input writes through the slot while the child runs, then closes it; a run that returned
    // without opening it (a refused start) ends the wait.
    for (int i = 0; i < 4000 && !ended.load(); ++i) {
      {
        auto locked = slot.lock();
        if ((*locked)->has_value()) {
          std::string line = "สวัสดี\n";
          EXPECT_EQ(::write((*locked)->value().get(), line.data(), line.size()),
                    static_cast<ssize_t>(line.size()));
          (*locked)->reset();
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto result = run_process_tree(helper_command({"echo"}, Action::Run), stop, slot, recorder.sink());
  ended.store(true);
  writer.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, RunStatus::Completed);
  EXPECT_EQ(recorder.joined("stdout"), "สวัสดี\n");
}

TEST(ProcessRunner, ChildSeesOnlyTheAllowedEnvironment) {
  ::setenv("KOVRA_TEST_SECRET", "do-not-pass", 1);
  ::setenv("TERM", "xterm", 1);
  Outcome r = run(helper_command({"env"}));
  ASSERT_TRUE(r.result) << r.result.error();
  std::string env = r.recorder.joined("stdout");
  EXPECT_NE(env.find("TERM=dumb\n"), std::string::npos);
  EXPECT_NE(env.find("CARGO_TERM_COLOR=never\n"), std::string::npos);
  EXPECT_EQ(env.find("KOVRA_TEST_SECRET"), std::string::npos);
  EXPECT_EQ(env.find("xterm"), std::string::npos);
}

TEST(ProcessRunner, StartFailuresAreErrorTexts) {
  auto missing = helper_command({});
  missing.program = "/nonexistent/kovra-no-such-program";
  EXPECT_EQ(run(std::move(missing)).result.error(),
            "เปิด kovra-no-such-program ไม่สำเร็จ (No such file or directory) ยังไม่เริ่มรัน");

  ScratchDir dir;
  auto required = helper_command({}, Action::Build, dir.path());
  required.check_runtime_files = true;
  required.required_paths = {"src/main.rs"};
  EXPECT_EQ(run(std::move(required)).result.error(), "Runtime required file missing or unsafe: src/main.rs");

  auto node = helper_command({}, Action::Build, dir.path());
  node.required_paths = {"node_modules/vite/bin/vite.js"};
  EXPECT_EQ(run(std::move(node)).result.error(), "Dependencies unavailable");
}

// Whatever the system refuses the start for, the text names the program that did not start (as the
// step started it: under the name it runs as, else by its file's name) and the system's reason, and
// no other program. Each row's start really fails: a file without the right to run, a file that is no
// program, an argument longer than the system passes, and a program found through a link that is not
// there.
TEST(ProcessRunner, AStartTheSystemRefusesNamesTheProgramAndWhy) {
  ScratchDir dir;
  std::ofstream(dir.file("notes.txt")) << "not a program\n";
  std::ofstream(dir.file("garbage")) << std::string(64, '\x7f');
  ASSERT_EQ(::chmod(dir.file("notes.txt").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.file("garbage").c_str(), 0755), 0);
  struct Row {
    std::string spelling;
    std::string program;
    std::string program_name;
    std::vector<std::string> arguments;
    std::string text;
    std::string tool = {};
  };
  const std::vector<Row> rows = {
      {"a file nobody may run",
       dir.file("notes.txt"),
       "",
       {},
       "เปิด notes.txt ไม่สำเร็จ (Permission denied) ยังไม่เริ่มรัน"},
      {"a file that is no program",
       dir.file("garbage"),
       "",
       {},
       "เปิด garbage ไม่สำเร็จ (Exec format error) ยังไม่เริ่มรัน"},
      {"an argument longer than the system passes to a program",
       private_helper(),
       "",
       {std::string(256 * 1024, 'a')},
       "เปิด " + fs::path(private_helper()).filename().string() +
           " ไม่สำเร็จ (Argument list too long) ยังไม่เริ่มรัน"},
      {"a program that runs under its link's name",
       dir.file("gone/npm-cli"),
       dir.file("bin/npm"),
       {},
       "เปิด npm ไม่สำเร็จ (No such file or directory) ยังไม่เริ่มรัน"},
      {"a tool whose script runs in another program",
       dir.file("gone/node"),
       "",
       {},
       "เปิด npm (node) ไม่สำเร็จ (No such file or directory) ยังไม่เริ่มรัน",
       "npm"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    auto command = helper_command(row.arguments);
    command.program = row.program;
    command.program_name = row.program_name;
    command.surroundings.tool = row.tool;
    Outcome outcome = run(std::move(command));
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error(), row.text);
    EXPECT_EQ(outcome.result.error().find("cargo"), std::string::npos);
    EXPECT_TRUE(outcome.recorder.events.empty());
  }
}

RunCommand shell_command(const std::string& script) {
  RunCommand command = helper_command({"-c", script});
  command.program = "/bin/sh";
  return command;
}

TEST(ProcessRunner, AProgramThatMayHaveRunIsReportedStartedWithWhatIsKnownOfIt) {
  // The holder that starts a run's program is stopped right after it started it, before it could say
  // so; the program runs to its end. The run must not be reported as not started (a user would run it
  // again): it is shown started, with its output, and without an exit code, which nobody can know.
  ScratchDir dir;
  Outcome first = run(shell_command("echo $PPID $$"));
  ASSERT_TRUE(first.result) << first.result.error();
  std::istringstream pids(first.recorder.joined("stdout"));
  pid_t holder = 0;
  pid_t program = 0;
  ASSERT_TRUE(pids >> holder >> program);
  // The holder of the run released last serves the next start.
  ASSERT_TRUE(testing_process::wait_until_idle(holder, program));
  testing_process::HolderCatch catcher(holder);
  if (!catcher.traced()) GTEST_SKIP() << "this system does not let the test trace the holder";

  const std::string trace = dir.file("ran");
  auto second =
      std::async(std::launch::async, [&] { return run(shell_command("echo started; echo x > " + trace)); });
  const bool caught = catcher.stop_after_start(
      [&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      [&] { return fs::exists(trace) && fs::file_size(trace) == 2; });
  ASSERT_TRUE(caught) << "the start did not reach the holder of the run before";
  Outcome r = second.get();
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.result->status, RunStatus::ProcessError);
  EXPECT_FALSE(r.result->exit_code);
  EXPECT_EQ(r.recorder.events.front(), (Event{"phase", "running"}));
  EXPECT_EQ(r.recorder.joined("stdout"), "started\n");
  EXPECT_EQ(r.result->stdout_bytes, 8u);
}

// A looked-up program whose link was turned to a project file after planning does not start.
TEST(ProcessRunner, LookedUpProgramIsCheckedAgainBeforeTheStart) {
  ScratchDir project;
  ScratchDir machine;
  fs::create_directories(project.file("bin"));
  fs::copy_file(private_helper(), project.file("bin/helper"));
  fs::create_symlink(project.file("bin/helper"), machine.file("helper"));
  auto command = helper_command({"exit:0"}, Action::Build, project.path());
  command.program = machine.file("helper");
  command.tool_root = project.path();
  auto outcome = run(std::move(command));
  EXPECT_EQ(outcome.result.error(), "โปรแกรม " + machine.file("helper") + " เปลี่ยนไปหลังการตรวจ ยังไม่ได้เริ่มรัน");
  EXPECT_TRUE(outcome.recorder.events.empty());
}

// A program the lookup found through a link starts from its canonical path, under the link's name:
// multi-call programs (rustup's cargo, clang++, ccache) decide what to be from that name.
TEST(ProcessRunner, AProgramFoundThroughALinkRunsUnderTheLinksName) {
  ScratchDir project;
  ScratchDir machine;
  fs::create_directories(machine.file("bin"));
  fs::create_symlink(fs::canonical("/bin/cat"), machine.file("bin/probe"));
  kovra::test::ScopedEnv path("PATH", machine.file("bin"));
  auto found = find_tool(project.path(), "probe");
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->path, fs::canonical("/bin/cat").string());
  EXPECT_EQ(found->name, machine.file("bin/probe"));
  RunCommand command = helper_command({"/proc/self/cmdline"}, Action::Build, project.path());
  command.program = found->path;
  command.program_name = found->name;
  command.tool_root = project.path();
  auto outcome = run(std::move(command));
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
  EXPECT_EQ(outcome.recorder.joined("stdout"),
            machine.file("bin/probe") + std::string("\0/proc/self/cmdline\0", 20));
}

TEST(ProcessRunner, ConcurrentRunsEndWithTheirOwnTrees) {
  // Run B keeps its child running; run A's child ends at once. If A's child had inherited B's pipe
  // ends (or the other way round), A would wait for B.
  StopFlag stop_a{false};
  StopFlag stop_b{false};
  StdinSlot slot_a;
  StdinSlot slot_b;
  Recorder rec_a;
  Recorder rec_b;
  // A starts only once B's child is running and has written: a short A could otherwise end before
  // B's thread had even begun, and B's stop would then find B not yet started. The wait also ends
  // when B returns without writing (its start refused, say), and the test says why.
  std::promise<void> b_running;
  std::atomic<bool> b_told{false};
  std::atomic<bool> b_wrote{false};
  auto tell = [&] {
    if (!b_told.exchange(true)) b_running.set_value();
  };
  rec_b.stop_when = [&](const Event& e) {
    if (e.stream == "stdout") {
      b_wrote.store(true);
      tell();
    }
    return false;
  };
  std::expected<RunResult, std::string> result_b;
  std::thread b([&] {
    result_b =
        run_process_tree(helper_command({"out:1", "pause"}, Action::Run), stop_b, slot_b, rec_b.sink());
    tell();
  });
  if (b_running.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready ||
      !b_wrote.load()) {
    stop_b.store(true);
    b.join();
    FAIL() << "run B never wrote its output: " << (result_b ? "it ended without it" : result_b.error());
  }
  std::expected<RunResult, std::string> result_a;
  std::thread a([&] {
    result_a =
        run_process_tree(helper_command({"out:2", "exit:5"}, Action::Run), stop_a, slot_a, rec_a.sink());
  });
  a.join();
  ASSERT_TRUE(result_a) << result_a.error();
  EXPECT_EQ(result_a->status, RunStatus::Completed);
  EXPECT_EQ(result_a->exit_code, 5);
  EXPECT_EQ(rec_a.joined("stdout"), "aa");
  EXPECT_FALSE(stop_b.load());  // B is still running while A has finished
  stop_b.store(true);
  b.join();
  ASSERT_TRUE(result_b) << result_b.error();
  EXPECT_EQ(result_b->status, RunStatus::Stopped);
  EXPECT_EQ(rec_b.joined("stdout"), "a");
}

TEST(ProcessRunner, RefusedOutputEndsTheRunWithTheCheckersText) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.file("target"));
  std::ofstream(dir.file("target/kovra-app")) << "old";
  ASSERT_EQ(::link(dir.file("target/kovra-app").c_str(), dir.file("copy").c_str()), 0);
  auto command = helper_command({"exit:0"}, Action::Build, dir.path());
  command.check_runtime_files = true;
  command.outputs = {"target/kovra-app"};
  Outcome r = run(std::move(command));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), "Standard output hardlink rejected");
  EXPECT_TRUE(r.recorder.events.empty());
}

TEST(ProcessRunner, CheckedRunHoldsTheTargetFolderOpen) {
  ScratchDir dir;
  std::ofstream(dir.file("Cargo.toml")) << "[package]\n";
  auto command = helper_command({"exit:0"}, Action::Build, dir.path());
  command.check_runtime_files = true;
  command.required_paths = {"Cargo.toml"};
  Outcome r = run(std::move(command));
  ASSERT_TRUE(r.result) << r.result.error();
  struct stat st {};
  EXPECT_EQ(::lstat(dir.file("target").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// The project's private environment is changed by one command at a time and never while another
// runs from it; the refused command starts nothing. Between instances of the application the same
// file lock on "target" decides, as between two runs of one instance here.
TEST(ProcessRunner, APrivateEnvironmentIsNeverChangedBesideAnotherCommand) {
  ScratchDir dir;
  struct Case {
    EnvironmentUse holder;  // the command that runs first and waits
    EnvironmentUse second;
    std::optional<std::string_view> refusal;  // of the second, while the first runs
  };
  const Case cases[] = {
      {EnvironmentUse::kChanges, EnvironmentUse::kChanges, kEnvironmentBusyForInstall},
      {EnvironmentUse::kChanges, EnvironmentUse::kUses, kEnvironmentBusyForUse},
      {EnvironmentUse::kUses, EnvironmentUse::kChanges, kEnvironmentBusyForInstall},
      {EnvironmentUse::kUses, EnvironmentUse::kUses, std::nullopt},
      {EnvironmentUse::kChanges, EnvironmentUse::kNone, std::nullopt},
  };
  auto command = [&](EnvironmentUse use, std::vector<std::string> args) {
    auto c = helper_command(std::move(args), Action::Build, dir.path());
    c.check_runtime_files = true;
    c.environment = use;
    return c;
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(round);
    const std::string go = dir.file("go" + std::to_string(round++));
    std::promise<void> started;
    StopFlag stop{false};
    StdinSlot slot;
    auto first = std::async(std::launch::async, [&] {
      bool told = false;
      return run_process_tree(command(c.holder, {"waitfile:" + go, "exit:0"}), stop, slot,
                              [&](std::string_view stream, std::string_view) {
                                if (stream == "phase" && !told) {
                                  told = true;
                                  started.set_value();
                                }
                                return false;
                              });
    });
    // A first command that returns without starting (its start refused) ends the wait at once.
    auto running = started.get_future();
    while (running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      if (first.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        auto ended = first.get();
        FAIL() << "the first command did not start: " << (ended ? "it ended" : ended.error());
      }
    }
    Outcome second = run(command(c.second, {"out:1", "exit:0"}));
    if (c.refusal) {
      ASSERT_FALSE(second.result);
      EXPECT_EQ(second.result.error(), *c.refusal);
      EXPECT_TRUE(second.recorder.events.empty());
    } else {
      ASSERT_TRUE(second.result) << second.result.error();
      EXPECT_EQ(second.recorder.joined("stdout"), "a");
    }
    std::ofstream(go).put('\n');
    auto ended = first.get();
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->exit_code, 0);
    // Once the first has ended, the second goes through.
    Outcome after = run(command(c.second, {"exit:0"}));
    EXPECT_TRUE(after.result) << after.result.error();
  }
}

// A tree of 20 processes: nested shells, a setsid daemon, a process in a new group of its own and
// plain sleepers. Stopping the run leaves none of them alive.
TEST(ProcessRunner, StoppedTreeOfTwentyProcessesLeavesNoneAlive) {
  ScratchDir dir;
  const std::string pids = dir.file("pids");
  const std::string h = "'" + private_helper() + "'";
  std::ostringstream script;
  script << "echo $$ >> '" << pids << "'\n"
         << "for i in 1 2 3 4 5 6 7 8; do sleep 600 & echo $! >> '" << pids << "'; done\n"
         << "sh -c 'echo $$ >> \"" << pids << "\"; for i in 1 2 3; do sleep 600 & echo $! >> \"" << pids
         << "\"; done; sh -c \"echo \\$\\$ >> " << pids << "; sleep 600 & echo \\$! >> " << pids
         << "; wait\" & wait' &\n"
         << h << " daemon:'" << dir.file("daemon") << "' pause &\n"
         << "echo $! >> '" << pids << "'\n"
         << "/usr/bin/python3 -c 'import os,time; os.setpgid(0,0); open(\"" << pids
         << "\",\"a\").write(str(os.getpid())+\"\\n\"); time.sleep(600)' &\n"
         << "setsid sh -c 'echo $$ >> \"" << pids << "\"; sleep 600 & echo $! >> \"" << pids
         << "\"; wait' &\n"
         << "wait\n";
  auto count_lines = [&] {
    std::ifstream in(pids);
    std::vector<pid_t> list;
    long v;
    while (in >> v) list.push_back(static_cast<pid_t>(v));
    return list;
  };
  StopFlag stop{false};
  std::vector<pid_t> recorded;
  std::optional<long> daemon;
  // A run that returned before its tree was whole (its start refused, say) ends the stopper's waits.
  std::atomic<bool> ended{false};
  std::thread stopper([&] {
    for (int i = 0; i < 6000 && count_lines().size() < 19 && !ended.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    daemon = wait_for_number(dir.file("daemon"), [&] { return ended.load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    recorded = count_lines();
    stop.store(true);
  });
  RunCommand command = helper_command({"-c", script.str()}, Action::Run);
  command.program = "/bin/sh";
  Outcome r = run(std::move(command), {}, &stop);
  ended.store(true);
  stopper.join();
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.result->status, RunStatus::Stopped);
  ASSERT_TRUE(daemon);
  recorded.push_back(static_cast<pid_t>(*daemon));
  // 1 outer shell, 8 sleepers, 1 inner shell + 3 sleepers, 1 nested shell + 1 sleeper, the helper and
  // its daemon, the python process, the setsid shell and its sleeper: 20.
  EXPECT_EQ(recorded.size(), 20u) << r.recorder.joined("stderr");
  for (pid_t pid : recorded) EXPECT_FALSE(alive(pid)) << pid;
}

}  // namespace
}  // namespace kovra::runtime::process
