// What leaves the desktop of a health check: the summary without outputs that the turn reply
// carries for the front end ("desktop_health"), and the redaction of the request keys from the step
// outputs before the whole record goes to the service as evidence.
//
// The hexadecimal digest without prefix that the chat turn and the diagnostics share is
// core::sha256_hex; the "sha256:" content hash is core::sha256_label.
#pragma once
#include <string_view>

#include "core/json.hpp"
#include "runtime/health/health_check.hpp"

namespace kovra::app {

// serialize_health_check without the "output" member of "build" and "test" (where they are
// objects); everything else as it is. JSON null when the record cannot be serialised.
core::Json health_summary_value(const runtime::HealthCheck& check);

// In the build output and then the test output, every occurrence of the first secret and then of
// the second becomes "[redacted]" (plain text, left to right, no overlaps). An empty secret is
// skipped. Returns the same check.
runtime::HealthCheck& redact_health_outputs(runtime::HealthCheck& check, std::string_view first_secret,
                                            std::string_view second_secret);

}  // namespace kovra::app
