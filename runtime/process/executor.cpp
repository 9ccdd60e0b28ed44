#include "runtime/process/executor.hpp"

namespace kovra::runtime::process {

std::expected<void, std::string> check_run_arguments(Action action,
                                                     const std::vector<std::string>& arguments) {
  const std::string kLimit = "Arguments เกิน 64 รายการ/16384 UTF-8 bytes หรือมี NUL ไม่มีส่วนใดถูกตัด";
  if (arguments.size() > kMaxRunArguments) return std::unexpected(kLimit);
  if (arguments.empty()) return {};
  std::size_t total = 0;
  for (const auto& argument : arguments) {
    total += argument.size();
    if (argument.find('\0') != std::string::npos) return std::unexpected(kLimit);
  }
  if (total > kMaxRunArgumentBytes) return std::unexpected(kLimit);
  if (action == Action::Build) return std::unexpected("Build ไม่รับ arguments ของโปรแกรม");
  return {};
}

std::expected<void, std::string> check_executor_bounds(Action action,
                                                       const std::vector<std::string>& arguments,
                                                       const std::optional<std::string>& run_input,
                                                       std::size_t operation_count) {
  if (auto checked = check_run_arguments(action, arguments); !checked) return checked;
  if (run_input && action != Action::Run) return std::unexpected("Input violates executor request boundary");
  if (operation_count < 1 || operation_count > kMaxOperations) {
    return std::unexpected("Server did not send a bounded operation list");
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> expand_operation_tokens(
    std::string_view tool, const std::vector<std::string>& tokens,
    const std::vector<std::string>& run_arguments, const std::optional<std::string>& run_input,
    const std::string& project_root, const std::string& working_dir) {
  constexpr std::string_view kRoot = "$ROOT/";
  const bool root_based = tool == "cargo" || tool == "trunk";
  std::vector<std::string> out;
  for (const auto& token : tokens) {
    if (token == "$USER_ARGUMENTS") {
      if (run_arguments.empty() && !run_input) continue;
      out.emplace_back("--");
      out.insert(out.end(), run_arguments.begin(), run_arguments.end());
      if (run_input) out.push_back(*run_input);
      continue;
    }
    if (!std::string_view(token).starts_with(kRoot)) {
      out.push_back(token);
      continue;
    }
    std::string_view rest = std::string_view(token).substr(kRoot.size());
    bool valid = !rest.empty() && rest.find(':') == std::string_view::npos &&
                 rest.find('\\') == std::string_view::npos;
    for (std::size_t start = 0; valid;) {
      auto slash = rest.find('/', start);
      auto part =
          rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      valid = !part.empty() && part != "." && part != "..";
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (!valid) return std::unexpected("Invalid Server path token");
    out.push_back((root_based ? project_root : working_dir) + "/" + std::string(rest));
  }
  return out;
}

}  // namespace kovra::runtime::process
