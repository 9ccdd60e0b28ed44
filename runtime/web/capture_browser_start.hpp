// The capture helper's browser, started and ended. `start_browser` writes the preferences of the
// run's fresh profile folder (every cookie blocked, no speculative loading), then starts the headless
// browser on that profile, driven over a DevTools pipe (--remote-debugging-pipe, no TCP port), with
// its requests of http and https sent through the run's loopback CONNECT gateway and every other
// connection (WebSockets among them) sent to a loopback port that refuses it, its output kept in log
// files in the profile. The browser works in the profile folder, and its temporary folder, its home
// and every folder of the user it would open (data, configuration, cache, state and runtime folders)
// are folders of the profile, so it reads none of the user's own files (their certificate store
// among them) and nothing of it is left outside the profile, which the run removes, however the
// browser ends.
// The browser runs in a process group of its own; `end_browser` kills that group and reaps the
// browser, and does nothing for a browser never started.
//
// A failure is the helper's failure text: "PROFILE_INVALID" when the preferences cannot be written,
// "BROWSER_EXITED" when the pipes, the logs or the process cannot be made. The helper's one thread
// calls both; nothing else is shared.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"

namespace kovra::runtime::web {

// What the browser is started with.
struct BrowserStart {
  std::string program;            // the browser the run picked
  std::filesystem::path profile;  // the run's fresh profile folder, already checked
  std::uint64_t proxy_port = 0;   // the run's loopback CONNECT gateway
  // Arguments added before the start page; tests use one to trust their fixture's certificate.
  std::vector<std::string> extra_arguments;
};

struct StartedBrowser {
  pid_t pid = -1;               // also the id of its process group; -1 once ended
  core::UniqueFd to_browser;    // commands, each NUL-terminated
  core::UniqueFd from_browser;  // replies and events, NUL-terminated; non-blocking
  // A loopback port bound but never listening: the browser's route for WebSockets, which its
  // interception does not pause, so that every one of them is refused before it leaves the machine.
  // Held for as long as the browser runs.
  core::UniqueFd websocket_dead_end;
};

std::expected<StartedBrowser, std::string> start_browser(const BrowserStart& start);

// Kills the browser's process group and waits up to 3 seconds for the browser to be reaped.
void end_browser(StartedBrowser& browser);

}  // namespace kovra::runtime::web
