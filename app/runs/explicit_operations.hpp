// The check of one operation list that the service granted for a Build, Test or Run: well formed, 1
// to 16 steps, every step inside the executor boundary, a Python dependency installation only when
// the user asked for it alone (a plain Build, no arguments, no input), and every sub-project manifest
// among the files captured for the request. The desktop never plans on its own: what passes here is
// exactly what the run may carry out, and what fails runs nothing.
//
// Called by the runtime authority check, once for the record's "operations" or once per pipeline
// step in step order; pure, reads no file. The list is read from the value given and not kept.
#pragma once
#include <expected>
#include <string_view>

#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::size_t kMaxExplicitOperations = 16;
inline constexpr std::string_view kPythonDependenciesRecipe = "PYTHON_DEPENDENCIES_V1";

inline constexpr std::string_view kInvalidOperationFormat = "Invalid Server operation format";
inline constexpr std::string_view kInvalidOperationCount = "Invalid Server operation count";
inline constexpr std::string_view kPythonInstallNotRequested = "Python install ต้องมาจากคำขอติดตั้งแยกที่ผู้ใช้เลือก";
inline constexpr std::string_view kPythonRecipeMismatch = "Python install recipe ไม่ตรงกับ operation";
inline constexpr std::string_view kSubprojectNotCaptured =
    "Server operation subproject not present in captured inventory";

// `request` is the runtime request as sent, `record` the service's runtime record, `operations` the
// list's JSON value (null when the member is missing). Every refusal is INVALID_INPUT, outcome
// "not_sent", with the message of the first rule that failed.
std::expected<void, core::ApiError> check_explicit_operations(const core::Json& request,
                                                              const core::Json& record,
                                                              const core::Json& operations);

}  // namespace kovra::app
