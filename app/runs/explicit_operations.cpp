#include "app/runs/explicit_operations.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "app/chat/admission/chat_errors.hpp"
#include "runtime/kinds/operation.hpp"
#include "runtime/python/python_operations.hpp"

namespace kovra::app {
namespace {

using core::Json;

core::ApiError operation_refusal(std::string_view message) { return invalid_input_from_error(std::string(message)); }

bool is_json_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

// The installation runs alone, as the separate step the user picked: a Build of its own, without
// arguments or input, outside the automatic pipeline, asked for by both sides.
bool install_was_requested(const Json& request, const Json& record, std::size_t operation_count) {
  const Json has_input = member_or_null(request, "has_input");
  return operation_count == 1 && is_json_true(member_or_null(request, "install_dependencies")) &&
         is_json_true(member_or_null(record, "install_dependencies")) &&
         core::equal(member_or_null(record, "recipe"), Json(kPythonDependenciesRecipe)) &&
         core::equal(member_or_null(request, "action"), Json("build")) &&
         !is_json_true(member_or_null(request, "pipeline")) &&
         core::equal(member_or_null(request, "argument_count"), Json(0)) && has_input.is_boolean() &&
         !has_input.get<bool>();
}

bool captured(const Json& request, std::string_view manifest) {
  const Json files = member_or_null(request, "current_files");
  if (!files.is_array()) return false;
  return std::ranges::any_of(files, [&](const Json& entry) {
    const Json path = member_or_null(entry, "path");
    return path.is_string() && path.get_ref<const std::string&>() == manifest;
  });
}

}  // namespace

std::expected<void, core::ApiError> check_explicit_operations(const Json& request, const Json& record,
                                                              const Json& operations) {
  // The reader's own description is for logs; the service is told only that the format is wrong.
  auto list = runtime::operations_from_value(operations);
  if (!list) return std::unexpected(operation_refusal(kInvalidOperationFormat));
  if (list->empty() || list->size() > kMaxExplicitOperations)
    return std::unexpected(operation_refusal(kInvalidOperationCount));

  const auto is_install = [](const runtime::Operation& op) { return op.tool == runtime::kPythonInstallTool; };
  if (std::ranges::any_of(*list, is_install) && !install_was_requested(request, record, list->size())) {
    return std::unexpected(operation_refusal(kPythonInstallNotRequested));
  }
  if (core::equal(member_or_null(record, "recipe"), Json(kPythonDependenciesRecipe)) &&
      (list->size() != 1 || !is_install(list->front()))) {
    return std::unexpected(operation_refusal(kPythonRecipeMismatch));
  }
  for (const runtime::Operation& op : *list) {
    if (auto bounded = runtime::check_operation_boundary(op); !bounded)
      return std::unexpected(operation_refusal(bounded.error()));
    // A root manifest is the project's own; a nested one must be a file the request captured.
    if (op.manifest.find('/') != std::string::npos && !captured(request, op.manifest)) {
      return std::unexpected(operation_refusal(kSubprojectNotCaptured));
    }
  }
  return {};
}

}  // namespace kovra::app
