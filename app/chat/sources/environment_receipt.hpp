// The coding-environment records of a chat turn: the receipt the service returns for
// "/v1/desktop/environment/prepare" must be its record for exactly the request that was sent (same
// command, project, session, client request, confirmed intent and set of current files, and a ticket
// that lives at most five minutes), and the execution binding of a confirmed project test must still
// be fresh. Everything here is pure and never reports more than the listed refusals; call it from
// any thread.
//
// How to call:
//   KOVRA_TRY_VOID(check_environment_receipt(request_copy, reply, kEnvironmentInspect));
//   if (!check_execution_binding(intent, admission.fixture, context ? context->permission_granted_at
//                                                                   : std::nullopt)) refuse ...
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/api_error.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kEnvironmentUseFacts = "USE_FACTS";
inline constexpr std::string_view kEnvironmentInspect = "INSPECT";
inline constexpr std::string_view kCodingEnvironmentAuthority = "SERVER_CODING_ENVIRONMENT";
inline constexpr long long kEnvironmentTicketMaxMs = 300'000;
inline constexpr unsigned long long kExecutionBindingMaxSeconds = 300;

inline constexpr std::string_view kEnvironmentResponseUnsupported = "Kovra environment response unsupported";
inline constexpr std::string_view kEnvironmentInventoryMissing = "Environment inventory missing";
inline constexpr std::string_view kEnvironmentPathMissing = "Environment path missing";
inline constexpr std::string_view kEnvironmentHashMissing = "Environment hash missing";
inline constexpr std::string_view kEnvironmentInventoryEncodeFailed = "Environment inventory encode failed";
inline constexpr std::string_view kEnvironmentReceiptDiffers =
    "Kovra environment receipt differs from request";
inline constexpr std::string_view kTestExistingOnly = "ตรวจได้เฉพาะ TEST_EXISTING ระดับโปรเจกต์ที่ Kovra ยืนยัน";

// The record's own members: "schema_version" the integer 1, the coding-environment authority, the
// command given (also "SKIP" for the service's skip answer) and "provider_attempts" the integer 0.
bool is_environment_record(const core::Json& reply, std::string_view command);

// The workspace hash of the request's "current_files": independent of their order, of a "sha256:"
// prefix on the hashes and of earlier entries of a path listed twice (the later one counts).
// INVALID_INPUT, outcome "not_sent", for a missing list or an entry without text path or hash.
std::expected<std::string, core::ApiError> check_environment_current_files(const core::Json& request);

// The reply is the service's coding-environment record for this request and `command` ("INSPECT":
// the ticket lies in the reply itself; "USE_FACTS": in its "environment_context"). The ticket's
// times are compared only with each other, never with the clock.
std::expected<void, core::ApiError> check_environment_receipt(const core::Json& request,
                                                              const core::Json& reply,
                                                              std::string_view command);

// The confirmed intent's "execution_binding" ("v2.<expiry seconds>.<64 hex digits>") still holds:
// its expiry lies 1 to 300 seconds after "confirmed_at", and fewer whole seconds than that span have
// passed since the source permission was granted. Always true in fixture mode; false without a
// permission instant. Never says why.
bool check_execution_binding(const core::Json& confirmed_intent, bool fixture,
                             std::optional<core::Instant> permission_granted_at,
                             const core::Clock& clock = core::system_clock());

// Some entry's "path" is "package.json" or ends with "/package.json". False for anything but an array.
bool has_node_manifest(const core::Json& files);

}  // namespace kovra::app
