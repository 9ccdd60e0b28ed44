#include "app/entry.hpp"

#include <arpa/inet.h>
#include <glib.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <limits>

#include "app/api/api.hpp"
#include "app/api/commands.hpp"
#include "app/assembly.hpp"
#include "app/close_request.hpp"
#include "app/dispatcher.hpp"
#include "app/evidence/attach.hpp"
#include "app/evidence/drafts.hpp"
#include "app/health/health_exit.hpp"
#include "app/probe/probe_mode.hpp"
#include "app/probe/probe_question.hpp"
#include "app/projects/projects.hpp"
#include "app/self_test/fixture_generation.hpp"
#include "app/shutdown.hpp"
#include "core/tasks.hpp"
#include "platform/folders/step_temp.hpp"
#include "platform/process/tree.hpp"
#include "platform/shell/web_engine_tuning.hpp"
#include "runtime/scan/project_scan.hpp"
#include "runtime/web/capture_browser.hpp"
#include "runtime/web/capture_run.hpp"

namespace kovra::app {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr const char* kSelfTestUsage =
    "--smoke-check PROJECT_ROOT REPORT_PATH or --api-smoke PROJECT_ROOT REPORT_PATH LOOPBACK_ORIGIN";
constexpr const char* kProbeUsage = "--protocol-probe QUESTION_FILE REPORT_FILE";
constexpr const char* kDefaultRuntimeOrigin = "http://127.0.0.1:9";

struct ModeName {
  const char* text;
  StartMode mode;
};
constexpr ModeName kModes[] = {
    {"--protocol-probe", StartMode::ProtocolProbe}, {"--cadence-probe", StartMode::CadenceProbe},
    {"--smoke-check", StartMode::SmokeCheck},       {"--api-smoke", StartMode::ApiSmoke},
    {"--soak-check", StartMode::SoakCheck},         {"--health-smoke", StartMode::HealthSmoke},
    {"--runtime-smoke", StartMode::RuntimeSmoke},
};

std::string count_text(std::size_t found, const char* required) {
  return " (" + std::to_string(found) + " arguments given, " + required + " required)";
}

// An unsigned decimal of at most 64 bits: an optional "+", then one or more digits.
std::expected<std::uint64_t, std::string> parse_unsigned(const std::string& text) {
  std::size_t i = (!text.empty() && text[0] == '+') ? 1 : 0;
  if (i == text.size()) return std::unexpected(std::string("no digits"));
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in \"") + text + "\"");
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::unexpected(std::string("number too large for 64 bits"));
    }
    value = value * 10 + digit;
  }
  return value;
}

// The runtime self-test's origin must be plain http on an IPv4 loopback address. A host name, an
// IPv6 host (written in brackets) and https are refused.
std::expected<void, std::string> check_runtime_origin(const std::string& origin) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(origin.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    std::string why = error != nullptr ? error->message : "not a URL";
    if (error != nullptr) g_error_free(error);
    return std::unexpected("Fixture origin: " + why);
  }
  std::string scheme = g_uri_get_scheme(uri) != nullptr ? g_uri_get_scheme(uri) : "";
  std::string host = g_uri_get_host(uri) != nullptr ? g_uri_get_host(uri) : "";
  g_uri_unref(uri);
  in_addr address{};
  bool ipv4 = host.find(':') == std::string::npos && inet_pton(AF_INET, host.c_str(), &address) == 1;
  bool loopback = ipv4 && (ntohl(address.s_addr) >> 24) == 127;
  if (scheme != "http" || !loopback) {
    return std::unexpected(
        "Fixture origin must be an http URL whose host is an IPv4 loopback address (127.0.0.0/8): " + origin);
  }
  return {};
}

// The application handle over the real window.
class ShellAppHandle final : public AppHandle {
 public:
  explicit ShellAppHandle(platform::shell::Shell& shell) : shell_(shell) {}
  void exit(int code) override { shell_.exit(code); }
  void emit(std::string_view event, const core::Json& payload) override { shell_.emit(event, payload); }
  void emit_ordered(std::string_view event, const core::OrderedJson& payload) override {
    shell_.emit(event, payload);
  }
  void hide_window() override { shell_.hide_window(); }
  std::optional<std::string> pick_folder(const std::string& title,
                                         const core::CancellationToken& token) override {
    return shell_.pick_folder(title, token);
  }
  // The window's dialogs cannot fail to show; a cancelled one or a fired token is no choice.
  std::expected<std::optional<std::vector<std::string>>, std::string> pick_files(
      const platform::shell::OpenFilesDialog& dialog, const core::CancellationToken& token) override {
    return shell_.pick_files(dialog, token);
  }
  std::expected<std::vector<std::string>, std::string> clipboard_file_uris(
      const core::CancellationToken& token) override {
    auto uris = shell_.clipboard_file_uris(token);
    if (!uris) return std::unexpected(std::string("the clipboard did not answer"));
    return std::move(*uris);
  }
  std::expected<std::optional<platform::shell::SavedFile>, std::string> pick_save_file(
      const platform::shell::SaveFileDialog& dialog, const core::CancellationToken& token) override {
    return shell_.pick_save_file(dialog, token);
  }
  std::expected<bool, std::string> confirm(const platform::shell::ConfirmDialog& dialog,
                                           const core::CancellationToken& token) override {
    auto answer = shell_.confirm(dialog, token);
    if (!answer) return std::unexpected(std::string("the confirmation was not answered"));
    return *answer;
  }
  std::expected<void, std::string> open_in_browser(const std::string& url) override {
    return shell_.open_in_browser(url);
  }

 private:
  platform::shell::Shell& shell_;
};

struct ContextJob {
  const std::function<std::expected<platform::shell::ShellConfig, std::string>()>* build;
  std::expected<platform::shell::ShellConfig, std::string> result = std::unexpected(std::string("not run"));
};

void* run_context_job(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->result = (*job->build)();
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  }
  return nullptr;
}

// The setup step: runs once when the event loop is ready, before the page can call anything.
std::expected<void, std::string> app_setup(AppStates& states, AppHandle& app,
                                           const std::optional<ProbeArgs>& probe,
                                           const std::string& question_provider) {
  // The server client's state, from "connection.json" or for the fixture origin of a self-test.
  if (auto api = setup_api_state(states); !api) return api;
  if (states.smoke.fixture_origin && states.api) {
    if (auto generation = use_fixture_generation(*states.api); !generation) {
      return std::unexpected(generation.error().message);
    }
  }
  if (probe) {
    // A probe run shows no window: the diagnostic and its report are all it does.
    app.hide_window();
    auto question = read_question_file(probe->question_file);
    if (!question) return std::unexpected(question.error());
    run_probe_mode(states, app, std::move(*question), *probe, question_provider);
  }
  return {};
}

}  // namespace

std::expected<StartPlan, std::string> parse_command_line(const std::vector<std::string>& argv) {
  StartPlan plan;
  if (argv.size() < 2) return plan;
  for (const auto& m : kModes) {
    if (argv[1] == m.text) plan.mode = m.mode;
  }
  const std::size_t count = argv.size();
  switch (plan.mode) {
    case StartMode::Normal:
      return plan;
    case StartMode::ProtocolProbe:
    case StartMode::CadenceProbe:
      if (count != 4) return std::unexpected(kProbeUsage + count_text(count, "4"));
      plan.probe = ProbeArgs{argv[2], argv[3], plan.mode == StartMode::CadenceProbe};
      return plan;
    default:
      break;
  }
  bool count_ok = false;
  const char* required = "4";
  switch (plan.mode) {
    case StartMode::SmokeCheck:
      count_ok = count == 4;
      break;
    case StartMode::ApiSmoke:
    case StartMode::HealthSmoke:
      count_ok = count == 4 || count == 5;
      required = "4 or 5";
      break;
    case StartMode::SoakCheck:
      count_ok = count == 5;
      required = "5";
      break;
    case StartMode::RuntimeSmoke:
      count_ok = count >= 4 && count <= 6;
      required = "4 to 6";
      break;
    default:
      break;
  }
  if (!count_ok) return std::unexpected(kSelfTestUsage + count_text(count, required));
  plan.project_root = argv[2];
  plan.smoke.report_path = argv[3];

  if ((plan.mode == StartMode::ApiSmoke || plan.mode == StartMode::HealthSmoke) && count == 5) {
    plan.smoke.fixture_origin = argv[4];  // checked by the setup step when it builds the client
  }
  if (plan.mode == StartMode::RuntimeSmoke) {
    std::string origin = count == 6 ? argv[5] : kDefaultRuntimeOrigin;
    if (auto ok = check_runtime_origin(origin); !ok) return std::unexpected(ok.error());
    plan.smoke.fixture_origin = origin;
  }
  if (plan.mode == StartMode::SoakCheck) {
    auto seconds = parse_unsigned(argv[4]);
    if (!seconds) return std::unexpected("Soak seconds: " + seconds.error());
    if (*seconds < 30 || *seconds > 300) {
      return std::unexpected("Soak seconds must be between 30 and 300, got " + std::to_string(*seconds));
    }
    plan.smoke.soak_seconds = *seconds;
  }
  if (plan.mode == StartMode::HealthSmoke) plan.smoke.case_name = "health";
  if (plan.mode == StartMode::RuntimeSmoke) {
    std::string runtime_case = count >= 5 ? argv[4] : "success";
    if (runtime_case != "success" && runtime_case != "compile-error") {
      return std::unexpected("Runtime smoke case must be \"success\" or \"compile-error\", got \"" +
                             runtime_case + "\"");
    }
    plan.smoke.case_name = runtime_case;
    plan.smoke.runtime_smoke = true;
  }
  return plan;
}

void on_files_dropped(AppStates& states, AppHandle& app, std::vector<std::string> paths,
                      core::TaskPool& pool) {
  app.emit(kEvidenceEvent, core::Json{{"loading", true}});
  pool.post([&states, &app, &pool, paths = std::move(paths)] {
    auto outcome = attach_dropped_files(
        AttachStates{*states.projects, states.api, states.activity, *states.drafts, pool}, paths);
    app.emit_ordered(kEvidenceEvent, dropped_files_payload(outcome));
  });
}

int app_entry(const std::vector<std::string>& argv,
              const std::function<std::expected<platform::shell::ShellConfig, std::string>()>& build_context,
              const std::string& question_provider) {
  // Large blocks (a front-end file decompressed for the web view, a batch of channel messages for
  // the page) get pages of their own, which go back to the system when freed. Left alone, glibc
  // raises this threshold once the first such block is freed, and later ones come from the heap,
  // whose freed pages stay with the process: megabytes once the editor's scripts have been served.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Read by the web process when it starts; set while this process has no other thread.
  platform::shell::tune_web_engine();
  // The web capture's helper: this executable again, started by the capture run with the helper
  // input on standard input; it never opens a window.
  if (argv.size() == 2 && argv[1] == runtime::web::kCaptureHelperMode)
    return runtime::web::run_capture_helper(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
  auto plan = parse_command_line(argv);
  if (!plan) {
    std::fprintf(stderr, "kovra-desktop: %s\n", plan.error().c_str());
    return 101;
  }
  // A self-test starts with its fixture project open as the Project Space, before any window.
  std::optional<runtime::ProjectSpace> fixture_root;
  if (plan->project_root) {
    auto opened = runtime::open_project_root(*plan->project_root);
    if (!opened) {
      std::fprintf(stderr, "kovra-desktop: Smoke fixture root: %s\n", opened.error().c_str());
      return 101;
    }
    fixture_root = std::move(*opened);
  }

  // The shell context is built on a thread of its own with a large stack, as the embedded asset
  // tables may be large; the main thread waits for it.
  ContextJob job{&build_context};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  int created = pthread_create(&thread, &attributes, &run_context_job, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    std::fprintf(stderr, "kovra-desktop: unable to create thread with 8MiB stack\n");
    return 101;
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "kovra-desktop: the generated context failed during its creation: %s\n",
                 job.result.error().c_str());
    return 101;
  }

  auto shell = platform::shell::Shell::create(std::move(*job.result));
  if (!shell) {
    std::fprintf(stderr, "kovra-desktop: Kovra Desktop startup failed: %s\n", shell.error().c_str());
    return 101;
  }
  AppStates states;
  states.smoke = plan->smoke;
  if (fixture_root) {
    if (auto space = states.projects->space.lock()) **space = std::move(*fixture_root);
  }
  ShellAppHandle app(**shell);
  Dispatcher dispatcher(states, app);
  register_commands(dispatcher);
  register_probe_commands(dispatcher, question_provider);

  platform::shell::ShellHandlers handlers;
  handlers.setup = [&] { return app_setup(states, app, plan->probe, question_provider); };
  handlers.invoke = [&](platform::shell::Invocation& call) { return dispatcher.dispatch(call); };
  platform::shell::Shell& window = **shell;
  CloseRequests closes(
      states,
      CloseWindow{
          [&window](std::function<void(bool)> heard) {
            window.emit_heard(kCloseEvent, nullptr, std::move(heard));
          },
          [&window](std::string text, std::function<void(bool)> answered) {
            window.ask(platform::shell::Question{std::string(kExitQuestionTitle), std::move(text),
                                                 std::string(kExitYes), std::string(kExitNo)},
                       std::move(answered));
          },
          [&window](std::string text) { window.tell(std::string(kExitQuestionTitle), std::move(text)); },
          [&app](int code) { app.exit(code); },
      });
  handlers.close_requested = [&closes] { closes.requested(); };
  handlers.files_dropped = [&](std::vector<std::string> paths) {
    on_files_dropped(states, app, std::move(paths));
  };
  int code = (*shell)->run(std::move(handlers));
  end_runs_at_exit();
  remove_health_workspaces_at_exit(states);
  // No program of a step runs any more: their temporary folder of this session goes with them (a
  // session that ends otherwise leaves it to the next one to remove).
  platform::folders::remove_step_temp_folder();
  // Tasks may still hold the states and the window; the process ends here rather than tearing
  // them down under those tasks.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace kovra::app
