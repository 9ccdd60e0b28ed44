// The confirmation of a question-first command ("/v1/intent/confirm-question-command"). The analysis
// left its source context in `Sources` under the service's question-first receipt; each confirmation
// request of the turn continues from that context instead of scanning the project again, and the first
// answer that ends the question ("CONFIRMED" or "CANCELLED", exact case) gives the receipt up, so it
// admits no further request. "NEEDS_CONFIRMATION" and every other status leave it for the next round.
#pragma once
#include <expected>

#include "app/chat/sources/sources.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::app {

// The context stored under the body's "question_first_receipt" for its "pending_intent"; the receipt
// stays. SOURCE_CONTEXT_INVALID (outcome "not_sent") when it is missing, expired or was stored for
// another intent. Called only for a body that names a project.
std::expected<SourceContext, core::ApiError> question_first_context(Sources& sources, const core::Json& body);

// After the service's answer: gives the receipt named by the outgoing request up when the answer's
// status is final, checking it once more; otherwise does nothing.
std::expected<void, core::ApiError> settle_question_first_receipt(Sources& sources,
                                                                  const core::Json& outgoing_body,
                                                                  const core::Json& answer);

}  // namespace kovra::app
