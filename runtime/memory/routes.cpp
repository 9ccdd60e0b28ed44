/*
 * Reads route records and their paired Soft records from a locked memory store and turns them into
 * JSON facts, summary lines or the content of one payload. A record is accepted when the project
 * and route id inside it match the place it was read from, and a Soft record must also agree on
 * the content hash with its route or descriptor. The hint inside an inventory fact links the
 * calls: it is the descriptor that the catalogue and breadcrumb reads take as input. The first
 * error ends a call through KOVRA_TRY, and the root guard lives until the call returns.
 */
#include "runtime/memory/routes.hpp"

#include <algorithm>
#include <array>

#include "core/ids.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"
#include "runtime/memory/record_json.hpp"
#include "runtime/memory/retention_checks.hpp"
#include "runtime/memory/short_note.hpp"
#include "runtime/memory/store.hpp"

namespace kovra::runtime::memory {

using core::Json;

namespace {

// These members are copied into a fact's hint. Later reads depend on four of them: route_id finds
// the Soft file, content_hash binds it, location_hint gives the catalogue path and version is
// compared with a breadcrumb request.
constexpr std::array<std::string_view, 10> kDescriptorKeys = {
    "route_id",         "artifact_id",   "version",  "content_hash",  "payload_kind",
    "permission_scope", "artifact_type", "identity", "location_hint", "relations"};
constexpr std::string_view kJsonEnding = ".json";

// Equal as JSON values; two absent members count as equal.
bool same_member(const Json& a, const Json& b, std::string_view key) {
  const Json* left = member(a, key);
  const Json* right = member(b, key);
  // With one side missing the pointers are compared, so an absent member differs from one that is
  // present as null.
  if (left == nullptr || right == nullptr) return left == right;
  return core::equal(*left, *right);
}

// The record at Store/<namespace>/<file> parsed as JSON: nothing when absent, `damaged` when not JSON.
std::expected<std::optional<Json>, std::string> read_record(MemoryRoot& guard, std::string_view store,
                                                            std::string_view name_space,
                                                            const std::string& file, std::size_t limit,
                                                            std::string_view damaged) {
  const auto bytes =
      KOVRA_TRY(read_memory_file(guard, {std::string(store), std::string(name_space), file}, limit));
  // An absent file is a success without a value, which lets each caller answer with its own
  // message for a missing record.
  if (!bytes) return std::optional<Json>();
  auto parsed = core::parse_json(*bytes);
  if (!parsed) return failure(damaged);
  return std::optional<Json>(std::move(*parsed));
}

// The route id a file name stands for, or nothing for a name the inventory skips.
std::optional<std::string> route_file_stem(std::string_view name) {
  // Endings are stripped until none is left: "a.json" and "a.json.json" both give "a", while
  // "README.txt" gives nothing.
  if (name.size() < 5 || !name.ends_with(kJsonEnding)) return std::nullopt;
  while (name.ends_with(kJsonEnding)) name.remove_suffix(kJsonEnding.size());
  return std::string(name);
}

// Compares nothing but seeds, so the caller must already have checked that the route and Soft
// records belong together.
Json route_fact(const Json& route, const Json& soft, const Note& note, const std::string& seed) {
  Json hint = Json::object();
  for (std::string_view key : kDescriptorKeys) hint[std::string(key)] = member_or_null(route, key);
  const Json metadata = member_or_null(soft, "metadata");
  Json applied = Json::array();
  for (const Entry& entry : note.entries) {
    // The whole seed text has to match; an entry that holds the bare route id is passed over. An
    // entry is added once even if it lists the seed twice, and the order of the note is kept.
    if (std::find(entry.applied_routes.begin(), entry.applied_routes.end(), seed) ==
        entry.applied_routes.end()) {
      continue;
    }
    applied.push_back(Json{{"turn", entry.turn},
                           {"state", entry.state},
                           {"issue_id", entry.issue_id ? Json(*entry.issue_id) : Json(nullptr)}});
  }
  return Json{{"hint", std::move(hint)},
              {"state", member_or_null(route, "state")},
              {"after_file_hash", member_or_null(metadata, "after_file_hash")},
              {"issue_id", member_or_null(metadata, "issue_id")},
              {"applied_entries", std::move(applied)}};
}

// The same file name is opened in both folders, and route_id, derived from that name, must stand
// inside both records. The Route record is checked first, so its message wins when both are bad.
std::expected<Json, std::string> inventory_fact(MemoryRoot& guard, std::string_view name_space,
                                                const Note& note, const std::string& name,
                                                const std::string& route_id) {
  auto route =
      KOVRA_TRY(read_record(guard, kRoutesFolder, name_space, name, kRouteReadLimit, kMsgRouteDamaged));
  if (!route) return failure(kMsgRouteMissing);
  const Json* schema = member(*route, "schema_version");
  // The version must be the JSON integer 1: both 1.0 and the text "1" are refused as a binding
  // mismatch.
  if (!text_member_equals(*route, "project_id", name_space) ||
      !text_member_equals(*route, "route_id", route_id) || schema == nullptr ||
      !core::equal(*schema, Json(1))) {
    return failure(kMsgRouteBinding);
  }
  auto soft = KOVRA_TRY(read_record(guard, kSoftFolder, name_space, name, kSoftReadLimit, kMsgSoftDamaged));
  if (!soft) return failure(kMsgSoftMissing);
  // The hash is compared between the two records, not with the content itself, so a pair that both
  // lack it still passes.
  if (!text_member_equals(*soft, "project_id", name_space) ||
      !text_member_equals(*soft, "route_id", route_id) || !same_member(*soft, *route, "content_hash")) {
    return failure(kMsgSoftRouteBinding);
  }
  return route_fact(*route, *soft, note, route_seed(route_id));
}

std::expected<SoftCatalogueItem, std::string> catalogue_item(MemoryRoot& guard, std::string_view name_space,
                                                             const Json& descriptor) {
  const Json* route_id = member(descriptor, "route_id");
  if (route_id == nullptr || !route_id->is_string()) return failure(kMsgCatalogueRouteMissing);
  const std::string& id = route_id->get_ref<const std::string&>();
  // The id becomes part of a file name just below, so its form is checked before a path is built
  // from it.
  if (!core::parses_as_uuid(id)) return failure(kMsgCatalogueRouteInvalid);
  auto soft = KOVRA_TRY(
      read_record(guard, kSoftFolder, name_space, id + ".json", kSoftReadLimit, kMsgCatalogueSoftInvalid));
  if (!soft) return failure(kMsgCatalogueSoftMissing);
  if (!text_member_equals(*soft, "project_id", name_space) || !text_member_equals(*soft, "route_id", id) ||
      !same_member(*soft, descriptor, "content_hash")) {
    return failure(kMsgCatalogueBinding);
  }
  // Checked after the Soft record, so a descriptor without a path still reports a missing or
  // mismatched record first.
  const Json* path = member(descriptor, "location_hint");
  if (path == nullptr || !path->is_string()) return failure(kMsgCataloguePath);
  return SoftCatalogueItem{path->get<std::string>(), route_seed(id), read_stored_summary(*soft, "Identity"),
                           read_stored_summary(*soft, "Relation"), read_stored_summary(*soft, "Intent")};
}

// The request checks of a breadcrumb, before any disk access: gives the permitted descriptor.
std::expected<const Json*, std::string> check_breadcrumb_request(const Json& request,
                                                                 std::span<const Json> permitted) {
  const Json* route_id = member(request, "route_id");
  if (route_id == nullptr || !route_id->is_string()) return failure(kMsgBreadcrumbRouteMissing);
  const std::string& id = route_id->get_ref<const std::string&>();
  if (!core::parses_as_uuid(id)) return failure(kMsgBreadcrumbRouteInvalid);
  // The first descriptor with this id wins, and the version and hash below are compared with that
  // one alone.
  auto descriptor = std::find_if(permitted.begin(), permitted.end(),
                                 [&](const Json& d) { return text_member_equals(d, "route_id", id); });
  if (descriptor == permitted.end()) return failure(kMsgBreadcrumbOutside);
  const Json* payload = member(request, "payload_kind");
  if (payload == nullptr || !payload->is_string()) return failure(kMsgBreadcrumbPayload);
  const std::string& kind = payload->get_ref<const std::string&>();
  // The request must repeat the seed, version and hash of the descriptor it was given. The kind is
  // case-sensitive and is not compared with the descriptor's own payload_kind, so a descriptor
  // marked "SOFT" can also serve an "ORIGINAL" request.
  if (!text_member_equals(request, "seed", route_seed(id)) ||
      !core::equal(member_or_null(request, "version"), member_or_null(*descriptor, "version")) ||
      !core::equal(member_or_null(request, "content_hash"), member_or_null(*descriptor, "content_hash")) ||
      (kind != "ORIGINAL" && kind != "SOFT")) {
    return failure(kMsgBreadcrumbBinding);
  }
  // Points into the caller's span, so the result is valid no longer than the permitted descriptors
  // are.
  return &*descriptor;
}

}  // namespace

// The prefix is 16 characters long, so a 36-character id sits at offset 16 and the whole seed has
// 53 characters.
std::string route_seed(std::string_view route_id) { return "[[request]route:" + std::string(route_id) + "]"; }

std::expected<std::vector<Json>, std::string> read_route_inventory(const std::filesystem::path& root,
                                                                   std::string_view name_space,
                                                                   const core::CancellationToken& cancel) {
  KOVRA_TRY_VOID(check_memory_namespace(name_space));
  MemoryRoot guard = KOVRA_TRY(lock_memory_root(root, cancel));
  // Read once under the same guard as the records, so every fact is matched against one state of
  // the note.
  const Note note = KOVRA_TRY(read_short_note(guard, name_space));
  std::vector<std::string> names =
      KOVRA_TRY(list_memory_folder(guard, kRoutesFolder, name_space, kMsgRoutesUnreadable));
  // Sorting fixes the order of the facts and also which bad file is reported when there are
  // several.
  std::sort(names.begin(), names.end());
  std::vector<Json> facts;
  for (const std::string& name : names) {
    // Comes before the suffix test, so an invalid name fails the read even if the file would have
    // been skipped.
    if (!core::is_valid_utf8(name)) return failure(kMsgRouteFilename);
    const std::optional<std::string> route_id = route_file_stem(name);
    if (!route_id) continue;
    // A name ending in .json claims to be a route, so a bad id is an error here and not a reason
    // to skip.
    if (!core::parses_as_uuid(*route_id)) return failure(kMsgRouteId);
    Json fact = KOVRA_TRY(inventory_fact(guard, name_space, note, name, *route_id));
    // Tested before the push, so 4,096 facts fit and one more fails the call. Skipped files do not
    // count, and a damaged record past the limit reports its own error, since it is read first.
    if (facts.size() == kMaxRouteFacts) return failure(kMsgRouteFactsTooMany);
    facts.push_back(std::move(fact));
  }
  return facts;
}

std::expected<std::vector<SoftCatalogueItem>, std::string> read_soft_catalogue(
    const std::filesystem::path& root, std::string_view name_space, std::span<const Json> descriptors,
    const core::CancellationToken& cancel) {
  KOVRA_TRY_VOID(check_memory_namespace(name_space));
  MemoryRoot guard = KOVRA_TRY(lock_memory_root(root, cancel));
  std::vector<SoftCatalogueItem> items;
  // One guard covers the whole loop. Repeated descriptors give repeated lines, and an empty span
  // gives an empty list.
  for (const Json& descriptor : descriptors)
    items.push_back(KOVRA_TRY(catalogue_item(guard, name_space, descriptor)));
  return items;
}

std::expected<Json, std::string> read_breadcrumb(const std::filesystem::path& root,
                                                 std::string_view name_space, const Json& request,
                                                 std::span<const Json> permitted,
                                                 const core::CancellationToken& cancel) {
  KOVRA_TRY_VOID(check_memory_namespace(name_space));
  // Runs before the lock, so a bad request is refused without waiting for the store. The reference
  // stays valid because it points into permitted, not into the temporary result.
  const Json& descriptor = *KOVRA_TRY(check_breadcrumb_request(request, permitted));
  // Indexing a const Json needs the key to exist; the request check has proved that both members
  // are present and are strings.
  const std::string route_id = request["route_id"].get<std::string>();
  const std::string kind = request["payload_kind"].get<std::string>();
  MemoryRoot guard = KOVRA_TRY(lock_memory_root(root, cancel));
  std::string content;
  if (kind == "ORIGINAL") {
    const Json* hash = member(descriptor, "content_hash");
    // The request check compares hashes for equality only, so two null hashes get past it and have
    // to be stopped here.
    if (hash == nullptr || !hash->is_string()) return failure(kMsgBreadcrumbHash);
    content = KOVRA_TRY(read_original(guard, name_space, hash->get_ref<const std::string&>()));
  } else {
    // Reads the bytes directly instead of through read_record, because the answer needs the stored
    // text while the parsed value serves just for the binding checks.
    const auto bytes = KOVRA_TRY(read_memory_file(
        guard, {std::string(kSoftFolder), std::string(name_space), route_id + ".json"}, kSoftReadLimit));
    if (!bytes) return failure(kMsgSoftMissing);
    auto soft = core::parse_json(*bytes);
    if (!soft) return failure(kMsgSoftDamaged);
    if (!text_member_equals(*soft, "project_id", name_space) ||
        !text_member_equals(*soft, "route_id", route_id) || !same_member(*soft, descriptor, "content_hash")) {
      return failure(kMsgBreadcrumbSoftBinding);
    }
    content = *bytes;  // as stored, not re-serialised
  }
  // Version and hash are taken from the permitted descriptor, which the request has already been
  // found equal to.
  return Json{{"seed", route_seed(route_id)},
              {"route_id", route_id},
              {"version", member_or_null(descriptor, "version")},
              {"content_hash", member_or_null(descriptor, "content_hash")},
              {"payload_kind", kind},
              {"content", std::move(content)}};
}

}  // namespace kovra::runtime::memory
