// The check of the service's runtime record before a Build, Test or Run: the record must answer
// exactly the runtime request the desktop sent (same project, run and action; the same file
// snapshot, runtime facts and execution observations by binding hash), speak the explicit-operation
// executor protocol with its lock-file snapshot policy and this desktop's Python environment
// contract, and grant only what the user asked for: a check-only answer, a refusal, or an execution
// with its explicit operations or, for the pipeline button, its pipeline steps.
//
// Pure and synchronous: nothing runs and no file is read. A run start calls it through
// prepare_runtime_request (runtime_prepare.hpp); a caller holding a record from elsewhere may call it
// directly with the request it sent. Every refusal is INVALID_INPUT, outcome "not_sent".
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kRuntimeAuthority = "SERVER_DESKTOP_RUNTIME";
inline constexpr std::string_view kExecutorSnapshotPolicy = "SOURCE_EXCEPT_CARGO_LOCK_V1";
inline constexpr std::string_view kCargoFixedArgumentsRecipe = "CARGO_FIXED_USER_ARGUMENTS_V1";
inline constexpr std::string_view kPipelinePolicy = "STOP_ON_FAILURE_V1";
inline constexpr std::string_view kPipelineConsentSource = "EXPLICIT_AUTO_PIPELINE_BUTTON";
inline constexpr std::size_t kMaxPipelineSteps = 16;

inline constexpr std::string_view kRuntimeCommandBinding = "Server runtime command binding ไม่ตรง";
inline constexpr std::string_view kRuntimeFactsBinding = "Server runtime facts binding ไม่ตรง";
inline constexpr std::string_view kRuntimeObservationsBinding =
    "Server runtime execution observations binding ไม่ตรง";
inline constexpr std::string_view kMissingExplicitProtocol = "Missing Server explicit-operation protocol";
inline constexpr std::string_view kCargoWithoutFrontend =
    "โปรเจกต์มี Node frontend; Server ต้องส่งแผน frontend ก่อน Rust ไม่รัน Cargo เพียงอย่างเดียว";
inline constexpr std::string_view kExplicitOperationsRequired =
    "Server ต้องรองรับ explicit operations; App ไม่สร้างแผนทดแทน";
inline constexpr std::string_view kSnapshotEncodingMismatch =
    "Server snapshot encoding ไม่ตรง executor protocol";
inline constexpr std::string_view kInvalidCheckOnly = "Invalid Server check-only response";
inline constexpr std::string_view kRuntimeNotApproved = "Server ไม่อนุมัติ Runtime";
inline constexpr std::string_view kInvalidExecutionGrant = "Invalid Server execution grant";
inline constexpr std::string_view kPipelinePermissionMismatch = "Pipeline permission ไม่ตรงคำขอ";
inline constexpr std::string_view kPipelineMissing = "Server pipeline missing";
inline constexpr std::string_view kUnknownExecutorAction = "Unknown executor action";
inline constexpr std::string_view kUnrequestedAutomation = "Unrequested automation";

// "sha256:" + hex SHA-256 of the value's canonical compact JSON text (members in byte order at every
// level, only quotation mark, backslash and control characters escaped). The service hashes the
// same text; null hashes the text "null".
std::string binding_hash(const core::Json& value);

// The lock files a run may change, in the order the record must list them: "Cargo.lock", then for
// each nested Cargo manifest of `current_files` (in their order) whose sibling "package.json" would be
// an acceptable Node manifest path, the lock file beside it. Anything but an array gives the root only.
core::Json expected_mutable_source_paths(const core::Json& current_files);

// `request` is the runtime request exactly as sent, `record` the service's reply to it.
std::expected<void, core::ApiError> check_runtime_authority(const core::Json& request,
                                                            const core::Json& record);

}  // namespace kovra::app
