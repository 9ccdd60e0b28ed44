#include "app/runs/runtime.hpp"

#include <algorithm>
#include <charconv>

#include "core/hash.hpp"
#include "runtime/kinds/subprojects.hpp"

namespace kovra::app {
namespace {

constexpr std::string_view kCargoLock = "Cargo.lock";
constexpr std::string_view kPackageJson = "package.json";
constexpr std::string_view kKindCodeApplied = "CODE_APPLIED";
constexpr std::string_view kKindSourceCheck = "SOURCE_CHECK";

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// A lock file that cargo regenerates beside a Cargo manifest that may be a build's manifest: the root
// one, or one in a folder where a Node manifest would be acceptable. It tells nothing about the
// sources, so it does not take part in the snapshot.
bool is_regenerated_cargo_lock(std::string_view path) {
  if (path == kCargoLock) return true;
  if (path.size() <= kCargoLock.size() || !path.ends_with(kCargoLock)) return false;
  // "…Cargo.lock" beside "…Cargo.toml" is acceptable when "…package.json" would be.
  std::string node_manifest(path.substr(0, path.size() - kCargoLock.size()));
  node_manifest += kPackageJson;
  return runtime::is_node_manifest_path(node_manifest);
}

std::expected<void, std::string> append_observation(Runs& runs, std::string_view project_id,
                                                    core::Json record) {
  auto data = runs.lock();
  if (!data) return std::unexpected(std::string(kObservationsUnavailable));
  auto& list = (*data)->observations[std::string(project_id)];
  list.push_back(std::move(record));
  while (list.size() > kMaxObservationsPerProject) list.pop_front();
  return {};
}

core::Json snapshot_record(std::string_view kind, std::string_view hash) {
  core::Json record = core::Json::object();
  record["kind"] = kind;
  record["snapshot_policy"] = kSnapshotPolicy;
  record["before_snapshot_hash"] = hash;
  record["after_snapshot_hash"] = hash;
  return record;
}

bool is_kept_on_reset(const core::Json& record) {
  if (!record.is_object()) return false;
  auto kind = record.find("kind");
  if (kind == record.end() || !kind->is_string()) return false;
  const auto& text = kind->get_ref<const std::string&>();
  return text == kKindCodeApplied || text == kKindSourceCheck;
}

// One reference token of a JSON Pointer (RFC 6901), unescaped; nothing for a malformed escape.
std::optional<std::string> unescape_pointer_token(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out.push_back(token[i]);
      continue;
    }
    if (i + 1 >= token.size()) return std::nullopt;
    if (token[i + 1] == '0') {
      out.push_back('~');
    } else if (token[i + 1] == '1') {
      out.push_back('/');
    } else {
      return std::nullopt;
    }
    ++i;
  }
  return out;
}

// Resolves a JSON Pointer; nothing when it names no value (or is malformed).
core::Json* resolve_pointer(core::Json& root, std::string_view pointer) {
  if (pointer.empty()) return &root;
  if (pointer.front() != '/') return nullptr;
  core::Json* current = &root;
  for (std::string_view raw : split(pointer.substr(1), '/')) {
    auto token = unescape_pointer_token(raw);
    if (!token) return nullptr;
    if (current->is_object()) {
      auto it = current->find(*token);
      if (it == current->end()) return nullptr;
      current = &*it;
    } else if (current->is_array()) {
      // An index is "0" or decimal digits without a leading zero.
      if (token->empty() || (token->size() > 1 && token->front() == '0')) return nullptr;
      std::size_t index = 0;
      const char* end = token->data() + token->size();
      auto [ptr, ec] = std::from_chars(token->data(), end, index);
      if (ec != std::errc() || ptr != end || index >= current->size()) return nullptr;
      current = &(*current)[index];
    } else {
      return nullptr;
    }
  }
  return current;
}

}  // namespace

std::string source_snapshot_hash(std::span<const SnapshotFile> files) {
  core::Json snapshot = core::Json::array();
  for (const SnapshotFile& file : files) {
    if (is_regenerated_cargo_lock(file.path)) continue;
    snapshot.push_back({{"content_hash", file.content_hash}, {"path", file.path}});
  }
  return core::sha256_label(core::canonical(snapshot));
}

std::expected<void, std::string> push_runtime_observation(Runs& runs, std::string_view project_id,
                                                          std::string_view status, std::string_view hash) {
  core::Json record = snapshot_record(kKindSourceCheck, hash);
  record["source_check_required"] = true;
  record["source_check_status"] = status;
  return append_observation(runs, project_id, std::move(record));
}

namespace detail {
std::expected<void, std::string> append_apply_observation(Runs& runs, std::string_view project_id,
                                                          std::string_view hash) {
  return append_observation(runs, project_id, snapshot_record(kKindCodeApplied, hash));
}
}  // namespace detail

std::expected<void, std::string> reset_runtime_observations(Runs& runs, std::string_view project_id) {
  auto data = runs.lock();
  if (!data) return std::unexpected(std::string(kObservationsUnavailable));
  RunsData& d = **data;
  if (d.active.has_value()) return std::unexpected(std::string(kRunStillActive));
  d.picked_inputs.clear();
  d.stop_requests.clear();
  auto it = d.observations.find(std::string(project_id));
  if (it != d.observations.end()) {
    std::erase_if(it->second, [](const core::Json& record) { return !is_kept_on_reset(record); });
  }
  return {};
}

core::Json strip_mutable_observation_paths(const core::Json& decision, core::Json facts) {
  if (!decision.is_object()) return facts;
  auto paths = decision.find("mutable_observation_paths");
  if (paths == decision.end() || !paths->is_array()) return facts;
  for (const core::Json& entry : *paths) {
    if (!entry.is_string()) continue;
    auto pieces = split(entry.get_ref<const std::string&>(), '.');
    const std::string member(pieces.back());
    pieces.pop_back();
    // The pieces before the member name, each behind a "/": one piece alone gives "/", the member
    // with the empty name of the top level, never the top level itself.
    std::string pointer = "/";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) pointer += '/';
      pointer += pieces[i];
    }
    core::Json* holder = resolve_pointer(facts, pointer);
    if (holder != nullptr && holder->is_object()) holder->erase(member);
  }
  return facts;
}

}  // namespace kovra::app
