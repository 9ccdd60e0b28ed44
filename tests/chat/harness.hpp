// What the chat command tests share: the application states with the Api state pointed at the
// loopback fixture service, an open throw-away project, and a page that sends calls through the real
// dispatcher and collects the replies and channel messages it receives.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/network_error.hpp"
#include "app/api/api.hpp"
#include "app/assembly.hpp"
#include "app/dispatcher.hpp"
#include "app/no_app_test.hpp"
#include "app/projects/projects.hpp"
#include "app/states.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "runtime/files/testdata/temp_project.hpp"
#include "tests/fixture_service/chat.hpp"

namespace kovra::app::testing {

// The window as the chat tests need it: the file, folder and Save As dialogs and the clipboard answer
// with what the test put there, and events are recorded in order.
struct PageApp final : AppHandle {
  void exit(int) override {}
  void emit(std::string_view event, const core::Json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
    changed.notify_all();
  }
  void hide_window() override {}
  std::optional<std::string> pick_folder(const std::string& title, const core::CancellationToken&) override {
    std::lock_guard lock(mutex);
    folder_titles.push_back(title);
    return picked_folder;
  }
  std::expected<std::optional<platform::shell::SavedFile>, std::string> pick_save_file(
      const platform::shell::SaveFileDialog& dialog, const core::CancellationToken&) override {
    std::lock_guard lock(mutex);
    last_save_dialog = dialog;
    if (unavailable) return std::unexpected(std::string("no dialog"));
    return saved_file;
  }
  std::expected<std::optional<std::vector<std::string>>, std::string> pick_files(
      const platform::shell::OpenFilesDialog& dialog, const core::CancellationToken&) override {
    std::lock_guard lock(mutex);
    last_dialog = dialog;
    if (unavailable) return std::unexpected(std::string("no dialog"));
    return picked_files;
  }
  std::expected<std::vector<std::string>, std::string> clipboard_file_uris(
      const core::CancellationToken&) override {
    std::lock_guard lock(mutex);
    if (unavailable) return std::unexpected(std::string("no clipboard"));
    return clipboard_uris;
  }
  // The native confirmation answers with confirm_answer; without one it cannot be shown.
  std::expected<bool, std::string> confirm(const platform::shell::ConfirmDialog& dialog,
                                           const core::CancellationToken&) override {
    std::lock_guard lock(mutex);
    confirmations.push_back(dialog);
    if (!confirm_answer) return std::unexpected(std::string("no dialog"));
    return *confirm_answer;
  }
  // Waits until count events have been sent; returns them.
  std::vector<std::pair<std::string, core::Json>> wait_events(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return events.size() >= count; });
    return events;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::vector<std::string>> picked_files;  // none: the user cancels
  std::optional<std::string> picked_folder;              // none: the user cancels
  std::optional<platform::shell::SavedFile> saved_file;  // none: the user cancels
  std::vector<std::string> folder_titles;
  std::optional<platform::shell::SaveFileDialog> last_save_dialog;
  std::vector<std::string> clipboard_uris;
  bool unavailable = false;  // the dialog and the clipboard cannot answer
  std::optional<platform::shell::OpenFilesDialog> last_dialog;
  std::vector<std::pair<std::string, core::Json>> events;
  std::optional<bool> confirm_answer;  // none: the confirmation cannot be shown
  std::vector<platform::shell::ConfirmDialog> confirmations;
};

class ChatPage {
 public:
  // With a store root, the Api state keeps the project's memory there (placeholder keys all the same).
  explicit ChatPage(const std::string& origin,
                    std::optional<std::filesystem::path> store_root = std::nullopt) {
    states.api = *fixture_api_state(origin);
    if (store_root) {
      ApiInner inner = **lock_api(*states.api);
      states.api = std::make_shared<Api>("desktop-" + core::new_uuid_v4(), store_root, std::nullopt, true,
                                         std::move(inner));
    }
    {
      auto inner = *lock_api(*states.api);
      inner->settings.profile = "chatgpt";
      inner->settings.effort = "high";
    }
    register_commands(dispatcher);
  }

  // Opens the project folder as the Project Space, with the first scan in its cache as the
  // open_project command leaves it.
  void open_project(const std::filesystem::path& root) {
    auto space = runtime::open_project_root(root.string());
    if (!space) throw std::runtime_error(space.error());
    if (auto scanned = runtime::scan_project_space(*space); !scanned)
      throw std::runtime_error(scanned.error());
    **states.projects->space.lock() = std::move(*space);
  }
  std::string project_id() { return (**states.projects->space.lock())->id; }

  // Starts a call; its reply is collected under call_id.
  void start(std::uint64_t call_id, const std::string& command, core::Json args) {
    auto invocation = platform::shell::make_invocation(link, call_id, command, std::move(args));
    if (!dispatcher.dispatch(invocation)) throw std::runtime_error("not registered: " + command);
  }
  // Waits for the reply of call_id: {ok, value}.
  std::pair<bool, core::Json> reply(std::uint64_t call_id) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return replies.contains(call_id); });
    return replies.at(call_id);
  }
  std::pair<bool, core::Json> call(std::uint64_t call_id, const std::string& command, core::Json args) {
    start(call_id, command, std::move(args));
    return reply(call_id);
  }
  // The progress stages sent on a channel, in order.
  std::vector<std::string> stages(std::uint64_t channel) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const core::Json& message : channel_messages[channel]) {
      if (message.contains("stage")) out.push_back(message["stage"].get<std::string>());
    }
    return out;
  }
  // The stream messages ("started" and "delta") sent on a channel, in order.
  std::vector<core::Json> stream_messages(std::uint64_t channel) {
    std::lock_guard lock(mutex);
    std::vector<core::Json> out;
    for (const core::Json& message : channel_messages[channel]) {
      if (message.contains("streamId")) out.push_back(message);
    }
    return out;
  }
  // Waits until a channel has carried at least `count` stream messages, or its call (of the same id)
  // has been answered.
  void wait_for_stream_messages(std::uint64_t channel, std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] {
      if (replies.contains(channel)) return true;
      std::size_t seen = 0;
      for (const core::Json& message : channel_messages[channel])
        seen += message.contains("streamId") ? 1 : 0;
      return seen >= count;
    });
  }
  std::size_t active_requests() { return (*lock_api(*states.api))->requests.size(); }

  AppStates states;
  PageApp app;
  // What the page received. Declared before the pool, so they outlive it: the pool's destructor waits
  // for commands still answering when a test ends.
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, std::pair<bool, core::Json>> replies;
  std::map<std::uint64_t, std::vector<core::Json>> channel_messages;
  std::shared_ptr<platform::shell::PageLink> link =
      platform::shell::make_recording_link([this](std::string_view entry) {
        const core::Json parsed = core::Json::parse(entry);
        std::lock_guard lock(mutex);
        if (parsed[0] == 0) replies[parsed[1].get<std::uint64_t>()] = {parsed[2].get<bool>(), parsed[3]};
        if (parsed[0] == 1 && parsed[2].contains("message")) {
          channel_messages[parsed[1].get<std::uint64_t>()].push_back(parsed[2]["message"]);
        }
        changed.notify_all();
      });
  core::TaskPool pool;
  Dispatcher dispatcher{states, app, pool};
};

// A chat result whose memory policy lets the project's memory record the turn.
inline core::Json remembered_result(const std::string& project_id, const std::string& answer,
                                    const std::string& request_id) {
  return core::Json{{"answer", answer},
                    {"server_error", nullptr},
                    {"issue_id", "issue-1"},
                    {"request_id", request_id},
                    {"desktop_memory_policy",
                     {{"authority", "SERVER_DESKTOP_MEMORY"},
                      {"project_id", project_id},
                      {"record_completed", true},
                      {"state", "ANSWERED"},
                      {"retain_output", true},
                      {"answer_hash", core::sha256_label(answer)}}}};
}

// The bodies the service received on one route, in order.
inline std::vector<core::Json> sent_to(const fixture::FixtureService& service, std::string_view route) {
  std::vector<core::Json> out;
  for (const auto& request : service.requests()) {
    if (request.path == route) out.push_back(core::Json::parse(request.body));
  }
  return out;
}

// The server client's NETWORK message of a connection to `origin` that nothing took: `opening` says
// whether the request was not sent (api::kNetworkNotSentMessage) or its result is not known
// (api::kNetworkMessage).
inline std::string refused_connection_message(std::string_view opening, const std::string& origin) {
  return std::string(opening) + " · " + origin + ": " +
         std::string(api::transport_cause_text(api::TransportCause::Refused)) + " · " +
         std::string(api::kMendInSetting);
}

// One case of a press whose service goes away at a boundary between its requests.
struct PressBoundary {
  const char* name;
  std::string_view answered_last;  // the route after whose answer the service is gone; none: gone before
  std::size_t requests;            // that reached the service
  std::string_view outcome;        // of the press's error
};

// The service goes away as a stopped server does: before the press's first request when no route is
// named, else once it answered that route (FixtureService::refuse_after).
inline void go_away(fixture::FixtureService& service, std::string_view answered_last) {
  if (answered_last.empty()) {
    service.stop();
  } else {
    service.refuse_after(std::string(answered_last));
  }
}

// The error of a press whose next request found the service at `origin` gone: "not_sent" only when
// none of its requests had left, else the NETWORK error whose result is not known.
inline void expect_refused_press(const core::Json& error, std::string_view outcome,
                                 const std::string& origin) {
  EXPECT_EQ(error["code"], "NETWORK");
  EXPECT_EQ(error["message"],
            refused_connection_message(
                outcome == "not_sent" ? api::kNetworkNotSentMessage : api::kNetworkMessage, origin));
  EXPECT_EQ(error["outcome"], outcome);
}

// The arguments of api_post with its channel.
inline core::Json post_args(const std::string& request_id, const std::string& route, core::Json body,
                            std::uint64_t channel) {
  return core::Json{{"requestId", request_id},
                    {"route", route},
                    {"body", std::move(body)},
                    {"onEvent", {{"__kovraChannel", channel}}}};
}

}  // namespace kovra::app::testing
