/*
 * Restates a press's error from the two flags of a RequestReach, so that it does not claim nothing
 * was sent when something may have been. An error whose outcome is not kOutcomeNotSent passes
 * through as it came. The mark that mark_service_answered writes into the body is the one
 * may_have_reached_service looks for.
 */
#include "api/request_reach.hpp"

#include <utility>

#include "api/network_error.hpp"

namespace kovra::api {

core::ApiError settle_press_error(const RequestReach& reach, core::ApiError error) {
  if (!reach.sent() || error.outcome != core::kOutcomeNotSent) return error;
  if (error.code == "NETWORK") return after_service_answered(std::move(error));
  if (error.code == "CANCELLED") return core::cancelled_error();
  // NETWORK and CANCELLED have returned by now. Requests that left without any answer give
  // kOutcomeUnknown.
  error.outcome = reach.answered() ? core::kOutcomeResponseReceived : core::kOutcomeUnknown;
  return error;
}

core::ApiError note_service_answered(const RequestReach& reach, core::ApiError error) {
  if (!reach.answered()) return error;
  return mark_service_answered(std::move(error));
}

core::ApiError mark_service_answered(core::ApiError error) {
  if (error.outcome != core::kOutcomeNotSent) return error;
  if (error.code == "NETWORK" || error.code == "CANCELLED") return error;
  // A missing body is created to carry the mark, while a body of another JSON type stays as it is.
  if (!error.body) error.body = core::Json::object();
  if (!error.body->is_object()) return error;
  (*error.body)[std::string(kReachDiagnostic)] = core::Json{{"service_answered", true}};
  return error;
}

bool may_have_reached_service(const core::ApiError& error) {
  if (error.outcome != core::kOutcomeNotSent) return true;
  if (!error.body || !error.body->is_object()) return false;
  const auto diagnostic = error.body->find(kReachDiagnostic);
  if (diagnostic == error.body->end() || !diagnostic->is_object()) return false;
  const auto answered = diagnostic->find("service_answered");
  return answered != diagnostic->end() && *answered == true;
}

}  // namespace kovra::api
