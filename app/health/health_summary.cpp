#include "app/health/health_summary.hpp"

#include <exception>

#include "api/redaction.hpp"

namespace kovra::app {
namespace {

void redact_step(std::optional<runtime::HealthStep>& step, std::string_view first, std::string_view second) {
  if (!step) return;
  // replace_secret leaves the text as it is for an empty secret.
  step->output = api::replace_secret(step->output, first);
  step->output = api::replace_secret(step->output, second);
}

}  // namespace

core::Json health_summary_value(const runtime::HealthCheck& check) {
  try {
    core::Json value = runtime::serialize_health_check(check);
    for (const char* key : {"build", "test"}) {
      auto step = value.find(key);
      if (step != value.end() && step->is_object()) step->erase("output");
    }
    return value;
  } catch (const std::exception&) {
    // Building the value fails only for want of memory; the turn reply then carries null.
    return core::Json(nullptr);
  }
}

runtime::HealthCheck& redact_health_outputs(runtime::HealthCheck& check, std::string_view first_secret,
                                            std::string_view second_secret) {
  redact_step(check.build, first_secret, second_secret);
  redact_step(check.test, first_secret, second_secret);
  return check;
}

}  // namespace kovra::app
