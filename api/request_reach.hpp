// How far the requests of one press of the user got. A press (a chat turn's command, an Apply, an
// import) may send several requests to the service; each request's own error can only tell of that
// request, so a request that never left reads as "not sent" even when an earlier request of the same
// press was answered. The press's requests run on copies of one client that share a `RequestReach`:
// the exchange notes on it every request that may have reached the service and every answer, and the
// command hands its error through `settle_press_error` before the page sees it.
#pragma once
#include <atomic>
#include <string_view>

#include "core/api_error.hpp"

namespace kovra::api {

class RequestReach {
 public:
  // A request may have reached the service (some byte of it may have left).
  void note_sent() noexcept { sent_.store(true); }
  // The service answered a request (a response head came).
  void note_answered() noexcept {
    sent_.store(true);
    answered_.store(true);
  }
  bool sent() const noexcept { return sent_.load(); }
  bool answered() const noexcept { return answered_.load(); }

 private:
  std::atomic<bool> sent_{false};
  std::atomic<bool> answered_{false};
};

// The error of a press, given how far its requests got. While none of them left, the error stands
// as it is: "not sent" is true of the press. Once one may have reached the service, no error of the
// press says that nothing was sent: a NETWORK failure of a later request is the NETWORK error whose
// result is not known (after_service_answered), a cancel noticed before a later request is the shared
// cancellation error, and a desktop refusal (a check of what the service answered, a local step that
// stopped the press) keeps its code and message with the outcome "response_received" when the
// service answered, else "unknown". Errors that are not "not_sent" are unchanged.
core::ApiError settle_press_error(const RequestReach& reach, core::ApiError error);

// The body member of a refusal that says the service answered before the desktop refused:
// {"reach_diagnostic": {"service_answered": true}}.
inline constexpr std::string_view kReachDiagnostic = "reach_diagnostic";

// A desktop refusal of what the service answered (a binding that does not match, an answer that
// speaks of files changed meanwhile) keeps the code, message and outcome its check gives: "not_sent"
// there says that the desktop did nothing with the answer. The exchange itself was answered all the
// same, and the page must not read such a failure as a request that never left: once the service
// answered, the refusal's body carries kReachDiagnostic. Failures that are not "not_sent", and the
// NETWORK and CANCELLED errors of a request that was never made, are unchanged.
core::ApiError note_service_answered(const RequestReach& reach, core::ApiError error);

// The same mark for a refusal its caller knows to be made after the service answered (a command whose
// request returned the service's record, then refused to act on it).
core::ApiError mark_service_answered(core::ApiError error);

// Whether the failure may have reached the service: its outcome is not "not_sent", or its body says
// that the service answered. A failure this says no of left nothing at the service.
bool may_have_reached_service(const core::ApiError& error);

}  // namespace kovra::api
