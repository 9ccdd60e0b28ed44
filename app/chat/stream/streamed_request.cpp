#include "app/chat/stream/streamed_request.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/client.hpp"
#include "app/attached_output/outputs.hpp"
#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/posted/route_gate.hpp"
#include "app/chat/sources/source_checks.hpp"
#include "app/evidence/drafts.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

using core::text_or_empty;

// The project context a body that names a project must carry: the receipt of the earlier round.
std::expected<std::optional<SourceContext>, core::ApiError> receipt_context(Sources& sources,
                                                                            std::string_view route,
                                                                            const core::Json& body) {
  if (!body.contains("project_id")) return std::nullopt;
  if (route == kChatStreamRoute) {
    const core::Json intent = member_or_null(body, "confirmed_intent");
    return take_source_receipt(sources, text_or_empty(member_or_null(intent, "execution_binding")), intent);
  }
  return match_source_receipt(sources, text_or_empty(member_or_null(body, "question_first_receipt")),
                              member_or_null(body, "pending_intent"));
}

}  // namespace

std::expected<StreamReply, core::ApiError> api_stream(const StreamStates& states, std::string_view request_id,
                                                      std::string_view route, const core::Json& body,
                                                      const platform::shell::Channel& channel) {
  RequestAdmission admission =
      KOVRA_TRY(admit_route_request(states.api, states.sources, request_id, route, body, true));
  KOVRA_TRY_VOID(check_host_context_parts(body));
  std::optional<SourceContext> context = KOVRA_TRY(receipt_context(states.sources, route, body));
  // The evidence the turn carried, kept past the turn for a Save As answer's check.
  std::shared_ptr<const ChatEvidence> evidence = context ? context->chat_evidence : nullptr;
  // The turn may send several requests (the environment facts, the stream and the work beside it, a
  // project test's decisions, a health round): the press's error says how far they got.
  const api::ApiClient press = admission.client;
  auto turn = run_stream_turn(states, std::move(admission), route, body, std::move(context), channel);
  if (!turn) return std::unexpected(api::press_error(press, std::move(turn.error())));
  StreamReply reply = std::move(*turn);
  bind_attached_output(*states.outputs, body, evidence ? &evidence->items : nullptr, reply.body);
  return reply;
}

}  // namespace kovra::app
