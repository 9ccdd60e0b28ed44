// How a runtime command that asks the service fails. What the desktop refuses before any request of
// the command leaves is a plain text, as every runtime command's failure is, and so is what its own
// checks refuse once a Run comes to a program's start (who else may change what the tools reach): no
// answer of the service is at fault there. The exchange's own
// failure, and a refusal made once the service has answered (a record that does not bind, files
// changed while it decided, operations the desktop will not run), are the ApiError record: the
// command bridge hands that record to the page (FailureForm::TextUntilSent), so the page knows from
// the native side how far the request got and says that the service answered and nothing was done.
#pragma once
#include <string>
#include <utility>
#include <variant>

#include "api/request_reach.hpp"
#include "core/api_error.hpp"

namespace kovra::app {

using RunsFailure = std::variant<std::string, core::ApiError>;

// The desktop's refusal of what the service answered: INVALID_INPUT with `message`, outcome
// "not_sent" (nothing was done with the answer), its body marked that the service answered.
inline core::ApiError refused_after_answer(std::string message) {
  return api::mark_service_answered(
      core::ApiError::create("INVALID_INPUT", std::move(message), core::kOutcomeNotSent));
}

}  // namespace kovra::app
