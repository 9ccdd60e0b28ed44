/*
 * Looks up and later gives up the source context of a question-first turn. Both steps identify it
 * by the same two body members, the receipt and the pending intent, first in the body being
 * prepared and then in the body that was sent.
 */
#include "app/chat/posted/question_confirmation.hpp"

#include <string>
#include <string_view>

#include "app/chat/admission/chat_errors.hpp"

namespace kovra::app {
namespace {

std::string receipt_of(const core::Json& body) {
  const core::Json receipt = member_or_null(body, "question_first_receipt");
  return receipt.is_string() ? receipt.get<std::string>() : std::string();
}

bool is_final_status(const core::Json& answer) {
  const core::Json status = member_or_null(answer, "status");
  if (!status.is_string()) return false;
  const std::string& text = status.get_ref<const std::string&>();
  return text == "CONFIRMED" || text == "CANCELLED";
}

}  // namespace

std::expected<SourceContext, core::ApiError> question_first_context(Sources& sources,
                                                                    const core::Json& body) {
  return match_source_receipt(sources, receipt_of(body), member_or_null(body, "pending_intent"));
}

std::expected<void, core::ApiError> settle_question_first_receipt(Sources& sources,
                                                                  const core::Json& outgoing_body,
                                                                  const core::Json& answer) {
  // In check_answer this runs after check_question_first_pending, so a confirmed answer's context
  // is already stored under its execution binding when the old receipt is taken.
  if (!is_final_status(answer)) return {};
  auto taken = take_source_receipt(sources, receipt_of(outgoing_body),
                                   member_or_null(outgoing_body, "pending_intent"));
  if (!taken) return std::unexpected(std::move(taken.error()));
  return {};
}

}  // namespace kovra::app
