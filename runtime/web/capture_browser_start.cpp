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

// This process's environment, with the browser's temporary, configuration and cache folders in the
// profile: besides its profile the browser writes its crash-report store into the user's
// configuration folder and its settings cache into the user's cache folder, which would outlive the
// capture (and mix with the user's own browser's).
std::vector<std::string> browser_environment(const std::filesystem::path& profile) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("TMPDIR=") && !entry.starts_with("XDG_CONFIG_HOME=") &&
        !entry.starts_with("XDG_CACHE_HOME="))
      out.emplace_back(entry);
  }
  out.push_back("TMPDIR=" + std::string(kBrowserTempFolder));
  out.push_back("XDG_CONFIG_HOME=" + (profile / "config").string());
  out.push_back("XDG_CACHE_HOME=" + (profile / "cache").string());
  return out;
}

}  // namespace

// Browser start: the profile's preferences, then the browser in its own process group, its
// DevTools pipe on descriptors 3 (commands) and 4 (replies and events), its output in the profile.
std::expected<StartedBrowser, std::string> start_browser(const BrowserStart& start) {
  const std::filesystem::path& profile = start.profile;
  std::filesystem::create_directory(profile / "Default");
  std::ofstream(profile / "Default" / "Preferences") << kProfilePreferences;
  if (!std::filesystem::exists(profile / "Default" / "Preferences") ||
      ::mkdir((profile / kBrowserTempFolder).c_str(), 0700) != 0)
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
