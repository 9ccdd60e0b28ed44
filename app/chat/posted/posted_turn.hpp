// The working state of one posted chat request (`api_post`), handed through the steps of its route:
// the admitted request, the body the native side extends before sending, the project's source
// context, and the progress messages on the command's channel.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/activity.hpp"
#include "app/api/api.hpp"
#include "app/chat/admission/admission.hpp"
#include "app/chat/sources/sources.hpp"
#include "app/evidence/drafts.hpp"
#include "app/plans/cache/plans.hpp"
#include "app/projects/projects.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "platform/shell/shell.hpp"

namespace kovra::app {

inline constexpr std::string_view kContextPrepareRoute = "/v1/desktop/context/prepare";
inline constexpr std::string_view kDocumentsInspectRoute = "/v1/desktop/documents/inspect";
inline constexpr std::string_view kWebExecuteRoute = "/v1/web/execute";

struct PostedStates {
  std::shared_ptr<Api> api;
  Projects& projects;
  Sources& sources;
  Plans& plans;
  Drafts& drafts;
  std::shared_ptr<Activity> activity;
  const core::Clock& clock = core::system_clock();
};

struct PostedTurn {
  const PostedStates& states;
  RequestAdmission& admission;
  const platform::shell::Channel& channel;
  std::string route;
  core::Json working;  // the page's body, extended with the host-only members
  std::optional<SourceContext> context;
  std::optional<core::Instant> scan_announced;  // when "source_scan" went out

  void progress(std::string_view stage, std::optional<std::uint64_t> duration_ms = std::nullopt,
                std::optional<std::uint64_t> files = std::nullopt) const;
  std::uint64_t ms_since(core::Instant then) const;
};

}  // namespace kovra::app
