/*
 * Builds error records and turns them into JSON; the three named helpers go through
 * ApiError::create, which leaves status and body empty for the caller to fill in afterwards.
 */
#include "core/api_error.hpp"

namespace kovra::core {

ApiError ApiError::create(std::string code, std::string message, std::string outcome) {
  ApiError error;
  error.code = std::move(code);
  error.message = std::move(message);
  error.outcome = std::move(outcome);
  return error;
}

ApiError unknown_outcome_error(std::string code, std::string message) {
  return ApiError::create(std::move(code), std::move(message), kOutcomeUnknown);
}

ApiError not_sent_error(std::string_view code, std::string_view message) {
  return ApiError::create(std::string(code), std::string(message), kOutcomeNotSent);
}

ApiError cancelled_error() {
  return ApiError::create("CANCELLED", "ยกเลิกคำขอแล้ว; ไม่มี automatic retry", kOutcomeUnknown);
}

OrderedJson serialize_api_error(const ApiError& error) {
  OrderedJson out = OrderedJson::object();
  // Both branches are wrapped in OrderedJson because a number and nullptr have no common type for
  // the conditional. Insertion order is output order, so these assignments must keep their
  // sequence.
  out["status"] = error.status ? OrderedJson(*error.status) : OrderedJson(nullptr);
  out["code"] = error.code;
  out["message"] = error.message;
  out["outcome"] = error.outcome;
  out["body"] = error.body ? to_ordered(*error.body) : OrderedJson(nullptr);
  return out;
}

}  // namespace kovra::core
