// The program's entry: the command-line modes, the start-up order, the setup step and the window's
// events.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/question_probe.hpp"
#include "app/states.hpp"
#include "core/json.hpp"
#include "core/tasks.hpp"
#include "platform/shell/shell.hpp"

namespace kovra::app {

enum class StartMode {
  Normal,
  ProtocolProbe,
  CadenceProbe,
  SmokeCheck,
  ApiSmoke,
  SoakCheck,
  HealthSmoke,
  RuntimeSmoke
};

struct StartPlan {
  StartMode mode = StartMode::Normal;
  std::optional<ProbeArgs> probe;
  Smoke smoke;
  std::optional<std::string> project_root;  // PROJECT_ROOT of the self-test modes
};

// Reads the command line (argv[0] is the program). A bad argument is a stop: the message to write
// before ending with exit code 101.
std::expected<StartPlan, std::string> parse_command_line(const std::vector<std::string>& argv);

// The start-up that the shell runs: builds the shell from the context, registers the states, the
// setup step, the window events and the dispatcher, runs the event loop. Returns the exit code.
// build_context runs on a thread with an 8 MiB stack. A stop returns 101; once the window has run,
// the process ends inside with the exit code the application gave.
// question_provider is the question provider's base address; only the end-to-end test program gives
// another (its loopback fixture).
int app_entry(const std::vector<std::string>& argv,
              const std::function<std::expected<platform::shell::ShellConfig, std::string>()>& build_context,
              const std::string& question_provider = std::string(api::kQuestionProviderOrigin));

// Files dropped on the window: sends "chat-evidence-update" {"loading": true} at once, then attaches
// the files as chat evidence on a task and sends {"selected": update} or {"error": text}.
void on_files_dropped(AppStates& states, AppHandle& app, std::vector<std::string> paths,
                      core::TaskPool& pool = core::task_pool());

}  // namespace kovra::app
