#include "runtime/python/python_environment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include "core/hash.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"
#include "platform/fs/checked.hpp"
#include "platform/fs/syscalls.hpp"
#include "runtime/kinds/standard_project.hpp"
#include "runtime/node/typescript_runtime.hpp"
#include "runtime/scan/white_space.hpp"

namespace kovra::runtime {

namespace {

using core::Json;
namespace pfs = platform::fs;

constexpr std::string_view kFileUnavailable = "Python environment file unavailable";
constexpr std::string_view kReadFailed = "Python environment read failed";
constexpr std::string_view kExceedsBound = "Python environment metadata exceeds bound";
constexpr std::string_view kInvalidRecord = "Invalid Python environment receipt";

constexpr std::string_view kMetadataSuffix = ".dist-info/METADATA";
constexpr std::string_view kRequiredConfigurationLine = "include-system-site-packages = false";

using core::fail;

// Opens an environment file for reading after the runtime path check. The open itself is made
// beneath the root without following any link, so a folder swapped for a link after the check still
// cannot lead the read elsewhere.
std::expected<core::UniqueFd, std::string> open_environment_file(const std::string& root,
                                                                 std::string_view relative_path) {
  auto checked = check_runtime_path(root, relative_path);
  if (!checked) return std::unexpected(std::move(checked).error());
  pfs::Syscalls& sys = pfs::real_syscalls();
  core::UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return fail(kFileUnavailable);
  core::UniqueFd fd(sys.open_at(root_fd.get(), std::string(relative_path).c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, pfs::kResolveStrict));
  if (!fd) return fail(kFileUnavailable);
  auto info = pfs::describe(sys, fd.get());
  if (!info || !info->is_regular()) return fail(kFileUnavailable);
  return fd;
}

// The content hash of an environment file of at most `limit` bytes, read in pieces: the interpreter
// alone may be 32 MB, and only its hash is needed.
std::expected<std::string, std::string> hash_environment_file(const std::string& root,
                                                              std::string_view relative_path,
                                                              std::size_t limit) {
  auto fd = KOVRA_TRY(open_environment_file(root, relative_path));
  pfs::Syscalls& sys = pfs::real_syscalls();
  core::Sha256 hash;
  std::string buffer(1 << 20, '\0');
  std::size_t total = 0;
  for (;;) {
    // Never more than one byte past the limit, like every bounded read.
    const std::size_t want = std::min(buffer.size(), limit + 1 - total);
    const ssize_t n = sys.read_at(fd.get(), buffer.data(), want, static_cast<off_t>(total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(kReadFailed);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > limit) return fail(kExceedsBound);
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hash.finish_label();
}

// A member of an object, or nullptr when the value is no object or lacks the member.
using core::member;

bool is_text(const Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

bool is_digits(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "^[0-9]{1,2}\.[0-9]{1,2}\.[0-9]{1,3}$": exactly major.minor.micro, no pre-release suffix.
bool is_python_version(std::string_view text) {
  const std::size_t first = text.find('.');
  if (first == std::string_view::npos) return false;
  const std::size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  return is_digits(text.substr(0, first), 1, 2) &&
         is_digits(text.substr(first + 1, second - first - 1), 1, 2) &&
         is_digits(text.substr(second + 1), 1, 3);
}

// "^[A-Za-z_][A-Za-z0-9_]{0,99}$": a top-level module name.
bool is_module_name(std::string_view text) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (text.empty() || text.size() > 100 || !letter(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

Json expected_owner(const std::string& binding) {
  Json owner = Json::object();
  owner["authority"] = kPythonEnvironmentContract;
  owner["project_binding"] = binding;
  return owner;
}

bool owner_record_matches(const std::string& root, const std::string& binding) {
  auto owner = read_environment_json(root, kPythonOwnerRecordPath);
  return owner && core::equal(*owner, expected_owner(binding));
}

// The venv must not see the system's site-packages: at least one line, trimmed and compared in
// lower case, must be exactly the isolating setting.
bool configuration_isolates(std::string_view text) {
  if (!core::is_valid_utf8(text)) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t newline = text.find('\n', start);
    std::string_view line =
        text.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string lowered(trim_white_space(line));
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lowered == kRequiredConfigurationLine) return true;
    if (newline == std::string_view::npos) return false;
    start = newline + 1;
  }
}

bool import_validation_matches(const Json& receipt, const std::string& requirements_hash,
                               const std::vector<RequirementRecord>& entries) {
  const Json* report = member(receipt, "import_validation");
  if (report == nullptr) return false;
  if (!is_text(member(*report, "policy"), kPythonImportPolicy) ||
      !is_text(member(*report, "status"), "PASSED") ||
      !is_text(member(*report, "requirements_hash"), requirements_hash)) {
    return false;
  }
  Json checked_requirements = Json::array();
  for (const auto& entry : entries) checked_requirements.push_back(entry.requirement);
  const Json* checked = member(*report, "checked_requirements");
  if (checked == nullptr || !core::equal(*checked, checked_requirements)) return false;

  const Json* modules = member(*report, "checked_modules");
  if (modules == nullptr || !modules->is_array() || modules->size() > kPythonMaxCheckedModules) return false;
  std::set<std::string, std::less<>> names;
  for (const auto& entry : entries) names.insert(entry.name);
  std::set<std::string, std::less<>> covered;
  for (const Json& row : *modules) {
    const Json* module = member(row, "module");
    const Json* package = member(row, "package");
    if (module == nullptr || !module->is_string() || !is_module_name(module->get_ref<const std::string&>())) {
      return false;
    }
    if (package == nullptr || !package->is_string() ||
        !names.contains(package->get_ref<const std::string&>())) {
      return false;
    }
    covered.insert(package->get<std::string>());
  }
  // Every requirement must have been imported at least once; a package installed but never
  // imported could be broken in a way only its import shows.
  return covered.size() == names.size();
}

bool installed_packages_match(const std::string& root, const Json& receipt) {
  const Json* packages = member(receipt, "packages");
  if (packages == nullptr || !packages->is_array() || packages->empty() ||
      packages->size() > kPythonReceiptMaxPackages) {
    return false;
  }
  // Appended, not concatenated: g++ 12 at -O2 misreads the inlined operator+ as an overflow.
  std::string prefix(kPythonEnvironmentDirectory);
  prefix += '/';
  std::set<std::string, std::less<>> seen;
  for (const Json& row : *packages) {
    const Json* path = member(row, "path");
    if (path == nullptr || !path->is_string()) return false;
    const std::string& text = path->get_ref<const std::string&>();
    if (!text.starts_with(prefix) || !text.ends_with(kMetadataSuffix) || !seen.insert(text).second)
      return false;
    auto hash = hash_environment_file(root, text, kPythonMetadataMaxBytes);
    if (!hash || !is_text(member(row, "content_hash"), *hash)) return false;
  }
  return true;
}

// Every check of a sealed environment, in order; the first that fails makes it not ready. Which
// one failed is deliberately not reported: the answer is the same (install again). Gives the
// receipt's Python version when all pass.
std::optional<std::string> verify_environment(const ProjectSpace& project, const std::string& binding,
                                              const std::string& requirements_hash) {
  const std::string& root = project.root;
  if (!owner_record_matches(root, binding)) return std::nullopt;
  auto receipt = read_environment_json(root, kPythonReceiptPath);
  if (!receipt) return std::nullopt;

  const Json* version = member(*receipt, "python_version");
  if (version == nullptr || !version->is_string() ||
      !is_python_version(version->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  if (!is_text(member(*receipt, "authority"), kPythonEnvironmentContract) ||
      !is_text(member(*receipt, "project_binding"), binding) ||
      !is_text(member(*receipt, "requirements_hash"), requirements_hash)) {
    return std::nullopt;
  }

  auto requirements = preview_file(project, project.id, kRequirementsManifest);
  if (!requirements) return std::nullopt;
  auto entries = parse_requirements(requirements->content);
  if (!entries) return std::nullopt;
  if (!import_validation_matches(*receipt, requirements_hash, *entries)) return std::nullopt;

  auto interpreter = hash_environment_file(root, kPythonInterpreterPath, kPythonInterpreterMaxBytes);
  if (!interpreter || !is_text(member(*receipt, "executable_hash"), *interpreter)) return std::nullopt;
  auto configuration_hash =
      hash_environment_file(root, kPythonConfigurationPath, kPythonConfigurationMaxBytes);
  if (!configuration_hash || !is_text(member(*receipt, "configuration_hash"), *configuration_hash)) {
    return std::nullopt;
  }
  auto configuration = read_environment_file(root, kPythonConfigurationPath, kPythonConfigurationMaxBytes);
  if (!configuration || !configuration_isolates(*configuration)) return std::nullopt;

  if (!installed_packages_match(root, *receipt)) return std::nullopt;
  return version->get<std::string>();
}

// The last install attempt's failure, when it was made for exactly these requirements in this
// project folder. A record left from other requirements or another folder says nothing now.
std::optional<Json> matching_install_failure(const std::string& root, const std::string& binding,
                                             const std::string& requirements_hash) {
  auto owner = read_environment_json(root, kPythonOwnerRecordPath);
  auto record = read_environment_json(root, kPythonInstallFailurePath);
  if (!owner || !record) return std::nullopt;
  if (!core::equal(*owner, expected_owner(binding))) return std::nullopt;
  const Json* code = member(*record, "code");
  const Json* message = member(*record, "message");
  if (!is_text(member(*record, "authority"), kPythonEnvironmentContract) ||
      !is_text(member(*record, "project_binding"), binding) ||
      !is_text(member(*record, "requirements_hash"), requirements_hash) ||
      !is_text(member(*record, "status"), "FAILED")) {
    return std::nullopt;
  }
  if (!is_text(code, "PYTHON_DEPENDENCY_INSTALL_FAILED") && !is_text(code, "PYTHON_WHEEL_UNAVAILABLE")) {
    return std::nullopt;
  }
  if (message == nullptr || !message->is_string() ||
      message->get_ref<const std::string&>().size() > kPythonInstallFailureMessageMaxBytes) {
    return std::nullopt;
  }
  Json failure = Json::object();
  failure["code"] = *code;
  failure["message"] = *message;
  failure["requirements_hash"] = requirements_hash;
  return failure;
}

// Whether the project root holds "requirements.txt" as the scan lists it. The catalogue leaves out
// files it cannot read as text or that are too large, yet such a file is still the project's
// requirements file: it must fail with the reader's message rather than make the project look like
// one without requirements. The walk lists regular files only, never links.
bool root_has_requirements(const ProjectSpace& project, const CatalogSnapshot& scan) {
  const bool catalogued = std::any_of(scan.manifest.begin(), scan.manifest.end(), [](const FileHash& file) {
    return file.path == kRequirementsManifest;
  });
  if (catalogued) return true;
  struct stat st {};
  const std::string path = project.root + "/" + std::string(kRequirementsManifest);
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string sha256_text(std::string_view bytes) { return core::sha256_label(bytes); }

std::string compute_project_binding(std::string_view root) {
  return sha256_text(strip_verbatim_prefix(root));
}

std::expected<std::string, std::string> read_environment_file(const std::string& root,
                                                              std::string_view relative_path,
                                                              std::size_t limit) {
  auto fd = KOVRA_TRY(open_environment_file(root, relative_path));
  auto bytes = pfs::read_bounded(pfs::real_syscalls(), fd.get(), limit + 1);
  if (!bytes) return fail(kReadFailed);
  if (bytes->size() > limit) return fail(kExceedsBound);
  return std::move(*bytes);
}

std::expected<core::Json, std::string> read_environment_json(const std::string& root,
                                                             std::string_view relative_path) {
  auto bytes = KOVRA_TRY(read_environment_file(root, relative_path, kPythonRecordMaxBytes));
  // The executor writes plain ASCII JSON: a byte-order mark or a member written twice means the
  // record did not come from it.
  auto parsed = core::parse_json(bytes, core::ParseOptions{.refuse_bom = true});
  if (!parsed) return fail(kInvalidRecord);
  return std::move(*parsed);
}

std::expected<core::Json, std::string> read_python_environment(const ProjectSpace& project) {
  auto scan = KOVRA_TRY(scan_project_space(project));
  if (!root_has_requirements(project, scan)) return Json(nullptr);

  auto requirements = KOVRA_TRY(preview_file(project, project.id, kRequirementsManifest));
  const std::string& requirements_hash = requirements.content_hash;
  auto entries = parse_requirements(requirements.content);

  Json facts = Json::object();
  facts["schema_version"] = 1;
  facts["contract"] = kPythonEnvironmentContract;
  facts["run_policy"] = kPythonRunPolicy;
  facts["manifest"] = kRequirementsManifest;
  facts["content_hash"] = requirements_hash;
  facts["directory"] = kPythonEnvironmentDirectory;
  facts["supported"] = entries.has_value();
  facts["ready"] = false;
  facts["packages"] = entries ? requirements_to_json(*entries) : Json(nullptr);
  facts["provider_attempts"] = 0;
  if (!entries) {
    facts["message"] = entries.error();
    return facts;
  }

  const std::string binding = compute_project_binding(project.root);
  if (auto version = verify_environment(project, binding, requirements_hash)) {
    facts["ready"] = true;
    facts["python_version"] = *version;
    facts["message"] = kPythonEnvironmentReady;
    return facts;
  }
  facts["message"] = kPythonEnvironmentNotReady;
  if (auto failure = matching_install_failure(project.root, binding, requirements_hash)) {
    facts["last_install_failure"] = std::move(*failure);
    facts["message"] = kPythonEnvironmentInstallFailed;
  }
  return facts;
}

}  // namespace kovra::runtime
