// Presses, panel judgements and tool lookups through the product's own runner, check and lookup, each
// on a thread of its own as the application runs them for several projects at once, for tests of
// places that stop answering: a test stops a mount's daemon and sees which of them still answer. One
// line of input is one request, "<tag> <verb> <argument>...", answered by one line "<tag> <answer>"
// whenever it ends, in any order:
//   press <project>             a Build of /bin/true in the project through run_process_tree:
//                               "ran <status>", "cancelled" or "refused <words as JSON>"
//   press-stop <project> <ms>   the same, its stop set <ms> milliseconds after the press
//   panel <project>             the runtime panel's judgement: "passed" or "refused <words as JSON>"
//   tool <project> <name>       the tool lookup: "found <path>" or "refused <words as JSON>"
//   quit                        ends the program at once, whatever still waits, as closing the
//                               application does
// Usage: kovra_stuck_checks (the environment is the one the steps get).
#include <chrono>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "runtime/kinds/tool_lookup.hpp"
#include "runtime/process/runner.hpp"
#include "runtime/process/surroundings.hpp"

namespace {

using namespace kovra::runtime;
using namespace kovra::runtime::process;

std::mutex& output_turn() {
  static std::mutex turn;
  return turn;
}

void answer(const std::string& tag, const std::string& line) {
  const std::lock_guard lock(output_turn());
  std::cout << tag << ' ' << line << std::endl;
}

std::string refused(const std::string& words) {
  // One line whatever a path in it holds.
  return "refused " +
         kovra::core::Json(words).dump(-1, ' ', false, kovra::core::Json::error_handler_t::replace);
}

std::string press(const std::string& project, int stop_after_ms) {
  RunCommand command;
  command.program = "/bin/true";
  command.working_dir = project;
  command.surroundings.project_root = project;
  command.action = Action::Build;
  StopFlag stop{false};
  std::thread stopper;
  if (stop_after_ms >= 0)
    stopper = std::thread([&stop, stop_after_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(stop_after_ms));
      stop.store(true);
    });
  StdinSlot slot;
  auto ran = run_process_tree(std::move(command), stop, slot,
                              [](std::string_view, std::string_view) { return false; });
  if (stopper.joinable()) stopper.join();
  if (!ran) return refused(ran.error());
  if (ran->status == RunStatus::Cancelled) return "cancelled";
  return "ran " + std::string(run_status_text(ran->status));
}

std::string request(const std::string& verb, std::istringstream& words) {
  std::string project;
  words >> project;
  if (verb == "press") return press(project, -1);
  if (verb == "press-stop") {
    int ms = 0;
    words >> ms;
    return press(project, ms);
  }
  if (verb == "panel") {
    auto judged = steps_refused_where_it_lies(project, "Build/Test/Run");
    return judged ? refused(*judged) : "passed";
  }
  if (verb == "tool") {
    std::string name;
    words >> name;
    auto found = find_tool(project, name);
    return found ? "found " + found->path : refused(found.error());
  }
  return "unknown request " + verb;
}

}  // namespace

int main() {
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string tag;
    std::string verb;
    words >> tag >> verb;
    if (tag == "quit") break;
    // Each request on a thread of its own, left to itself: one that never answers must not keep the
    // others, or the end of the program, waiting.
    const auto at = words.tellg();
    std::thread([tag, verb, rest = at < 0 ? std::string() : line.substr(static_cast<std::size_t>(at))] {
      std::istringstream arguments(rest);
      answer(tag, request(verb, arguments));
    }).detach();
  }
  return 0;
}
