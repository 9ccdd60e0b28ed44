/*
 * Registers the chat commands and adapts them to the functions that do the work. A handler first
 * checks that the Api exists, then reads its arguments, gathers the application states its
 * function needs, calls it, and turns the reply into JSON for the page. A failure at any of these
 * steps ends the handler with a CommandError, so no work starts on incomplete arguments. The
 * handlers keep nothing between calls; what lasts lives in the states reached through the call.
 */
#include "app/chat/commands.hpp"

#include <string>
#include <utility>

#include "app/chat/admission/cancel.hpp"
#include "app/chat/posted/posted_request.hpp"
#include "app/chat/records/rollover.hpp"
#include "app/chat/records/turn_usage.hpp"
#include "app/chat/stream/streamed_request.hpp"
#include "app/dispatcher.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

// Returns a shared pointer of its own, so the Api stays alive for the whole handler that holds it.
std::expected<std::shared_ptr<Api>, CommandError> require_chat_api(CommandCall& call) {
  if (!call.states().api) return std::unexpected(CommandError(invalid_input(std::string(kApiNotReady))));
  return call.states().api;
}

// The arguments api_post and api_stream share: {requestId, route, body, onEvent}.
struct ServerCall {
  std::shared_ptr<Api> api;
  std::string request_id;
  std::string route;
  core::Json body;
  platform::shell::Channel channel;
};

// The Api is checked before the arguments are read, so a call made too early is answered with "not
// ready" even when its arguments are wrong too. The first argument that fails decides the error.
std::expected<ServerCall, CommandError> server_call(CommandCall& call) {
  std::shared_ptr<Api> api = KOVRA_TRY(require_chat_api(call));
  std::string request_id = KOVRA_TRY(call.arg<std::string>("requestId"));
  std::string route = KOVRA_TRY(call.arg<std::string>("route"));
  // The body may be left out; it then reaches the command as JSON null, whereas the id, route and
  // channel are required.
  const std::optional<core::Json> body = KOVRA_TRY(call.optional_arg<core::Json>("body"));
  platform::shell::Channel channel = KOVRA_TRY(call.channel_arg("onEvent"));
  return ServerCall{std::move(api), std::move(request_id), std::move(route),
                    body.value_or(core::Json(nullptr)), std::move(channel)};
}

}  // namespace

void register_chat_commands(Dispatcher& dispatcher) {
  dispatcher.add("api_post", [](CommandCall& call) -> CommandResult {
    const ServerCall args = KOVRA_TRY(server_call(call));
    AppStates& states = call.states();
    // Projects, sources, plans and drafts are dereferenced here, so they must be set up before
    // this command can run. `activity` is handed on as it is held.
    const PostedStates posted{args.api,      *states.projects, *states.sources,
                              *states.plans, *states.drafts,   states.activity};
    auto reply = api_post(posted, args.request_id, args.route, args.body, args.channel);
    if (!reply) return std::unexpected(CommandError(std::move(reply.error())));
    core::OrderedJson out = core::OrderedJson::object();
    out["body"] = core::to_ordered(reply->body);
    out["totalMs"] = reply->total_ms;
    return out;
  });
  dispatcher.add("api_stream", [](CommandCall& call) -> CommandResult {
    const ServerCall args = KOVRA_TRY(server_call(call));
    AppStates& states = call.states();
    // Unlike the posted command, a stream also receives the runs, the outputs, a clock and the
    // application itself.
    const StreamStates streamed{args.api,       *states.projects,     *states.sources,
                                *states.plans,  states.runs,          states.activity,
                                states.outputs, core::system_clock(), &call.app()};
    auto reply = api_stream(streamed, args.request_id, args.route, args.body, args.channel);
    if (!reply) return std::unexpected(CommandError(std::move(reply.error())));
    core::OrderedJson out = core::OrderedJson::object();
    out["body"] = core::to_ordered(reply->body);
    out["timing"] = serialize_reply_timing(reply->timing);
    return out;
  });
  dispatcher.add("cancel_api_request", [](CommandCall& call) -> CommandResult {
    std::shared_ptr<Api> api = KOVRA_TRY(require_chat_api(call));
    const std::string request_id = KOVRA_TRY(call.arg<std::string>("requestId"));
    auto cancelled = cancel_api_request(*api, request_id);
    if (!cancelled) return std::unexpected(CommandError(std::move(cancelled.error())));
    // Success has no data to report, so the page receives null.
    return core::OrderedJson(nullptr);
  });
  dispatcher.add("rollover_session", [](CommandCall& call) -> CommandResult {
    std::shared_ptr<Api> api = KOVRA_TRY(require_chat_api(call));
    const std::string request_id = KOVRA_TRY(call.arg<std::string>("requestId"));
    AppStates& states = call.states();
    auto reply =
        rollover_session(RolloverStates{api, *states.projects, *states.plans, states.activity}, request_id);
    if (!reply) return std::unexpected(CommandError(std::move(reply.error())));
    // The rollover reply goes out as it is, without the "body" wrapper of the two request
    // commands.
    return std::move(*reply);
  });
}

}  // namespace kovra::app
