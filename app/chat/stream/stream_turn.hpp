// The working state of one streamed chat turn (`api_stream`), handed through its phases: context,
// sources, generation fields, environment facts, the stream with the work beside it, and the end of
// the turn. The turn owns everything here and drops it when the command returns; only what the end of
// the turn writes (retained drafts, the memory record) outlives it.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/keys.hpp"
#include "app/activity.hpp"
#include "app/api/api.hpp"
#include "app/chat/admission/admission.hpp"
#include "app/chat/records/turn_usage.hpp"
#include "app/chat/sources/sources.hpp"
#include "app/chat/stream/reading/stream_events.hpp"
#include "app/chat/web/code_web_consent.hpp"
#include "app/plans/cache/plans.hpp"
#include "app/projects/projects.hpp"
#include "app/runs/runtime.hpp"
#include "core/api_error.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "platform/shell/shell.hpp"

namespace kovra::app {

struct Outputs;
class AppHandle;

inline constexpr std::string_view kAnswerQuestionStreamRoute = "/v1/intent/answer-question/stream";

struct StreamStates {
  std::shared_ptr<Api> api;
  Projects& projects;
  Sources& sources;
  Plans& plans;
  std::shared_ptr<Runs> runs;
  std::shared_ptr<Activity> activity;
  std::shared_ptr<Outputs> outputs;  // where a Save As turn's checked output is kept
  const core::Clock& clock = core::system_clock();
  AppHandle* app = nullptr;  // the window's dialogs (a health check's consent); none answers "not allowed"
};

struct StreamTurn {
  const StreamStates& states;
  RequestAdmission& admission;
  const platform::shell::Channel& channel;
  std::string route;
  core::Json body;  // the page's body, extended phase by phase; the prepared request once keyed
  std::optional<SourceContext> context;
  api::RequestKeys keys;
  core::Instant started_at{};
  bool broker_flag = false;
  StreamFlag broker_stop;
  StreamFlag consent_start;
  ChatStreamSink sink;
  SharedCodeWebFacts code_web{CodeWebFacts{}};  // what the consent flow did, read at the turn's end

  bool chat_route() const { return route == kChatStreamRoute; }
  void progress(std::string_view stage, std::optional<std::uint64_t> duration_ms = std::nullopt,
                std::optional<std::uint64_t> files = std::nullopt) const {
    progress_event(channel, stage, duration_ms, files);
  }
  std::uint64_t ms_since(core::Instant then) const;
};

// The service's final result with the desktop's members, and the stream's timing figures.
struct StreamReply {
  core::Json body;
  ReplyTiming timing;
};

// The body of `api_stream` after its frame: one turn of a streamed route. The turn owns the admission
// and releases it when it returns. `body` is the page's body; `context` the project context of the
// receipt the frame matched, or none.
std::expected<StreamReply, core::ApiError> run_stream_turn(const StreamStates& states,
                                                           RequestAdmission admission, std::string_view route,
                                                           core::Json body,
                                                           std::optional<SourceContext> context,
                                                           const platform::shell::Channel& channel);

}  // namespace kovra::app
