// What the preview and runtime-UI tests share: a page that sends calls through the real dispatcher
// and a window whose browser records what it was asked to open; an Api state against the loopback
// fixture service, either in fixture mode or as a normal connection with its key in the (throw-away)
// keyring, where the browser really is asked; and a real program serving a page on a loopback port.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/api/api.hpp"
#include "app/api/credentials.hpp"
#include "app/assembly.hpp"
#include "app/dispatcher.hpp"
#include "app/states.hpp"
#include "platform/process/ports.hpp"

extern char** environ;

namespace kovra::app::testing {

// The window as these tests need it: the browser records each address and answers `browser_starts`.
struct BrowserApp final : AppHandle {
  void exit(int) override {}
  void emit(std::string_view, const core::Json&) override {}
  void hide_window() override {}
  std::optional<std::string> pick_folder(const std::string&, const core::CancellationToken&) override {
    return std::nullopt;
  }
  std::expected<void, std::string> open_in_browser(const std::string& url) override {
    std::lock_guard lock(mutex);
    opened.push_back(url);
    if (!browser_starts) return std::unexpected(std::string("no browser in this test"));
    return {};
  }
  std::vector<std::string> opened_urls() {
    std::lock_guard lock(mutex);
    return opened;
  }

  std::mutex mutex;
  std::vector<std::string> opened;
  bool browser_starts = true;
};

// A normal (not fixture-mode) connection to origin whose Kovra key is stored in the keyring; its
// settings live in `folder`.
inline std::shared_ptr<Api> keyed_api(const std::string& origin, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path settings = folder / "connection.json";
  std::ofstream(settings) << R"({"origin":")" << origin << R"(","profile":"claude","effort":"high"})";
  auto api = load_api_state(settings);
  if (!api) throw std::runtime_error(api.error().message);
  // A settings file that was not read falls back to the real service; never reach it from a test.
  if ((*lock_api(**api))->settings.origin != origin) throw std::runtime_error("settings not read");
  auto target = credential_target((*lock_api(**api))->settings, kKovraSlot);
  if (!target) throw std::runtime_error(target.error().message);
  if (auto stored = write_credential(*target, core::SecretString(std::string_view("kovra-preview-key")));
      !stored) {
    throw std::runtime_error(stored.error().message);
  }
  return *api;
}

class RunPage {
 public:
  explicit RunPage(std::shared_ptr<Api> api) {
    states.api = std::move(api);
    register_commands(dispatcher);
  }
  std::pair<bool, core::Json> call(const std::string& command, core::Json args) {
    const std::uint64_t id = ++last_call_;
    auto invocation = platform::shell::make_invocation(link, id, command, std::move(args));
    if (!dispatcher.dispatch(invocation)) throw std::runtime_error("not registered: " + command);
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return replies.contains(id); });
    return replies.at(id);
  }

  AppStates states;
  BrowserApp app;
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, std::pair<bool, core::Json>> replies;
  std::shared_ptr<platform::shell::PageLink> link =
      platform::shell::make_recording_link([this](std::string_view entry) {
        const core::Json parsed = core::Json::parse(entry);
        std::lock_guard lock(mutex);
        if (parsed[0] == 0) replies[parsed[1].get<std::uint64_t>()] = {parsed[2].get<bool>(), parsed[3]};
        changed.notify_all();
      });
  core::TaskPool pool;
  Dispatcher dispatcher{states, app, pool};

 private:
  std::uint64_t last_call_ = 0;
};

// A python3 program serving a page on an ephemeral loopback port: GET answers 200 for "/app?x=1" and
// 404 otherwise, HEAD answers 204; each request line it receives is appended to `log`.
class PageServer {
 public:
  explicit PageServer(const std::filesystem::path& log) : log_(log) {
    static constexpr const char* kProgram = R"(import http.server, sys
log = sys.argv[1]
class Page(http.server.BaseHTTPRequestHandler):
    def note(self):
        with open(log, "a") as f:
            f.write(self.command + " " + self.path + "\n")
    def do_GET(self):
        self.note()
        self.send_response(200 if self.path == "/app?x=1" else 404)
        self.end_headers()
    def do_HEAD(self):
        self.note()
        self.send_response(204)
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Page)
print(server.server_address[1], flush=True)
server.serve_forever()
)";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string log_text = log.string();
    const char* argv[] = {"python3", "-c", kProgram, log_text.c_str(), nullptr};
    const int spawned =
        ::posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("python3 did not start");
    }
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~PageServer() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/app?x=1"; }
  // The request lines the program received, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kovra::app::testing
