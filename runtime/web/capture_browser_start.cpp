#include "runtime/web/capture_browser_start.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace kovra::runtime::web {
namespace {

// A loopback TCP port that refuses every connection for as long as the descriptor is held: bound,
// never listening.
std::expected<std::pair<core::UniqueFd, std::uint16_t>, int> refusing_port() {
  core::UniqueFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!socket) return std::unexpected(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return std::unexpected(errno);
  return std::pair{std::move(socket), ntohs(address.sin_port)};
}

// The profile's preferences: every cookie blocked, and no speculative loading (network prediction
// "never": no preconnection, no name looked up ahead, no prefetch or prerender of a speculation
// rule), so that every connection the browser opens is one an intercepted request asked for.
constexpr std::string_view kProfilePreferences =
    R"({"net":{"network_prediction_options":2},"profile":{"default_content_setting_values":{"cookies":2}}})";

// The browser's temporary folder, inside the profile. The browser keeps its single-instance socket
// (SingletonSocket, SingletonCookie) in a fresh folder of its temporary folder, which it removes only
// when it exits of its own accord: killed, as every capture's browser is, it would leave the folder in
// the system's /tmp. Given to the browser relative to its working folder, the profile, because a
// socket's path holds at most 107 bytes and the profile's full path can take most of them already.
constexpr std::string_view kBrowserTempFolder = "tmp";

// The variables that name the user's own folders, each with the folder of the profile the browser
// is given in its place. Besides its profile the browser opens the user's certificate store
// (~/.local/share/pki/nssdb, which it creates when missing), its crash-report store
// in the configuration folder, its settings cache in the cache folder and the desktop settings'
// cache ($XDG_RUNTIME_DIR/dconf): in the user's folders they would outlive the capture, mix with the
// user's own browser's, and let the page's certificates be judged by what the user trusts. The home
// folder is the profile's too, for whatever falls back to it.
struct ProfileFolder {
  std::string_view variable;
  std::string_view folder;
};
constexpr std::array<ProfileFolder, 6> kProfileFolders = {{{"HOME", "home"},
                                                           {"XDG_DATA_HOME", "data"},
                                                           {"XDG_CONFIG_HOME", "config"},
                                                           {"XDG_CACHE_HOME", "cache"},
                                                           {"XDG_STATE_HOME", "state"},
                                                           {"XDG_RUNTIME_DIR", "run"}}};

// This process's environment, with the browser's temporary folder and the user's folders in the
// profile (kProfileFolders).
std::vector<std::string> browser_environment(const std::filesystem::path& profile) {
  auto replaced = [](std::string_view entry) {
    if (entry.starts_with("TMPDIR=")) return true;
    return std::any_of(kProfileFolders.begin(), kProfileFolders.end(), [&](const ProfileFolder& f) {
      return entry.starts_with(f.variable) && entry.substr(f.variable.size()).starts_with('=');
    });
  };
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!replaced(*e)) out.emplace_back(*e);
  }
  out.push_back("TMPDIR=" + std::string(kBrowserTempFolder));
  for (const ProfileFolder& f : kProfileFolders)
    out.push_back(std::string(f.variable) + "=" + (profile / f.folder).string());
  return out;
}

// The profile's folders for the browser's temporary files and for the user's folders, each 0700 (a
// runtime folder must be, and nothing in them is anyone else's); false when one cannot be made.
bool make_profile_folders(const std::filesystem::path& profile) {
  if (::mkdir((profile / kBrowserTempFolder).c_str(), 0700) != 0) return false;
  return std::all_of(kProfileFolders.begin(), kProfileFolders.end(), [&](const ProfileFolder& f) {
    return ::mkdir((profile / f.folder).c_str(), 0700) == 0;
  });
}

}  // namespace

// Browser start: the profile's preferences, then the browser in its own process group, its
// DevTools pipe on descriptors 3 (commands) and 4 (replies and events), its output in the profile.
std::expected<StartedBrowser, std::string> start_browser(const BrowserStart& start) {
  const std::filesystem::path& profile = start.profile;
  std::filesystem::create_directory(profile / "Default");
  std::ofstream(profile / "Default" / "Preferences") << kProfilePreferences;
  if (!std::filesystem::exists(profile / "Default" / "Preferences") || !make_profile_folders(profile))
    return std::unexpected<std::string>("PROFILE_INVALID");
  StartedBrowser browser;
  int commands[2];
  int replies[2];
  if (::pipe2(commands, O_CLOEXEC) != 0) return std::unexpected<std::string>("BROWSER_EXITED");
  core::UniqueFd commands_read{commands[0]};
  browser.to_browser.reset(commands[1]);
  if (::pipe2(replies, O_CLOEXEC) != 0) return std::unexpected<std::string>("BROWSER_EXITED");
  browser.from_browser.reset(replies[0]);
  core::UniqueFd replies_write{replies[1]};
  // Above the descriptors the child is given, so no dup2 overwrites another.
  core::UniqueFd child_in{::fcntl(commands_read.get(), F_DUPFD_CLOEXEC, 10)};
  core::UniqueFd child_out{::fcntl(replies_write.get(), F_DUPFD_CLOEXEC, 10)};
  core::UniqueFd log_out{
      ::open((profile / "browser-out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  core::UniqueFd log_err{
      ::open((profile / "browser-error.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  core::UniqueFd null{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  if (!child_in || !child_out || !log_out || !log_err || !null)
    return std::unexpected<std::string>("BROWSER_EXITED");
  auto dead_end = refusing_port();
  if (!dead_end) return std::unexpected<std::string>("BROWSER_EXITED");
  browser.websocket_dead_end = std::move(dead_end->first);
  // Requests of http and https go to the gateway. The browser takes the SOCKS entry for WebSockets
  // (and for any other scheme) whenever one is given, so they all meet the refusing port: its
  // interception never pauses a WebSocket, and blocking their addresses does not stop them either.
  // SOCKS 5 leaves names to the proxy, so nothing is looked up on the way.
  const std::string gateway = "127.0.0.1:" + std::to_string(start.proxy_port);
  const std::string proxies = "--proxy-server=http=" + gateway + ";https=" + gateway +
                              ";socks=socks5://127.0.0.1:" + std::to_string(dead_end->second);

  std::vector<std::string> args = {start.program,
                                   "--headless",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-extensions",
                                   "--disable-sync",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-quic",
                                   "--disable-breakpad",
                                   "--disable-features=MediaRouter,DnsOverHttps",
                                   "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                                   "--user-data-dir=" + profile.string(),
                                   "--remote-debugging-pipe",
                                   proxies,
                                   "--proxy-bypass-list=<-loopback>",
                                   "--window-size=1280,900"};
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");  // the sandbox refuses to run as root
  for (const auto& extra : start.extra_arguments) args.push_back(extra);
  args.emplace_back("about:blank");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = browser_environment(profile);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, log_out.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, log_err.get(), 2);
  posix_spawn_file_actions_adddup2(&actions, child_in.get(), 3);
  posix_spawn_file_actions_adddup2(&actions, child_out.get(), 4);
  posix_spawn_file_actions_addchdir_np(&actions, profile.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected<std::string>("BROWSER_EXITED");
  browser.pid = pid;
  ::fcntl(browser.from_browser.get(), F_SETFL, O_NONBLOCK);
  return browser;
}

void end_browser(StartedBrowser& browser) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  if (browser.pid <= 0) return;
  ::kill(-browser.pid, SIGKILL);
  const auto limit = steady_clock::now() + milliseconds(3'000);
  while (steady_clock::now() < limit) {
    const pid_t done = ::waitpid(browser.pid, nullptr, WNOHANG);
    if (done == browser.pid || (done < 0 && errno != EINTR)) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  browser.pid = -1;
}

}  // namespace kovra::runtime::web
