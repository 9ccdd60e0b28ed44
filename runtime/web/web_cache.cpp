/*
 * Holds web drafts, fetched evidence and supplied evidence in three tables of a cache that the
 * caller passes in, each record tied to a scope and an entry time. A reply's draft is swapped for
 * an id that can be redeemed once. Evidence enters through supply_web_evidence, which checks a
 * command completely before it changes a table, keeps the full data for reuse and files the
 * selected fragments under a one-time id. Lookups of cached evidence leave the record in place,
 * while the take functions remove it. Time comes in as an argument, and expired records are
 * dropped when their table is next entered or listed.
 */
#include "runtime/web/web_cache.hpp"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <utility>

#include "core/ids.hpp"

namespace kovra::runtime::web {
namespace {

// A record is old once its age reaches the limit, not when it passes it. The age is cut down to
// whole seconds, so with a limit of 60 a record of 59.9 s counts as 59 and still lives. An entry
// time later than now counts as not old, which avoids a negative age.
bool older_than(const WebRecord& record, core::Instant now, long long seconds) {
  return now >= record.entered_at &&
         std::chrono::duration_cast<std::chrono::seconds>(now - record.entered_at).count() >= seconds;
}

// Failures made here share one message and the "not sent" outcome; the code alone tells them
// apart.
std::unexpected<core::ApiError> web_failure(std::string_view code) {
  return std::unexpected(
      core::ApiError::create(std::string(code), std::string(kWebEvidenceStale), core::kOutcomeNotSent));
}

// The value at a path of members; null when a step is missing or not an object (a member of the
// wrong type reads as missing throughout).
core::Json at(const core::Json& value, std::initializer_list<std::string_view> path) {
  // Walks by pointer, so just the value found is copied, on return. The copy is what lets callers
  // keep the result after the record it came from has been erased.
  const core::Json* current = &value;
  for (std::string_view key : path) {
    if (!current->is_object()) return nullptr;
    auto found = current->find(std::string(key));
    if (found == current->end()) return nullptr;
    current = &*found;
  }
  return *current;
}

bool is_text_equal(const core::Json& value, std::string_view expected) {
  // The type test must come first, because get_ref throws when the value is not a string.
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// Takes the record under id out of the table: `missing` when there is none, `invalid` when its scope
// differs or it has lived its lifetime. The record stays removed either way.
std::expected<core::Json, core::ApiError> take_record(std::map<std::string, WebRecord>& table,
                                                      std::string_view id, const WebScope& scope,
                                                      core::Instant now, long long lifetime,
                                                      std::string_view missing, std::string_view invalid) {
  auto found = table.find(std::string(id));
  if (found == table.end()) return web_failure(missing);
  // The record is moved out before the erase, which destroys the table's entry. Scope and age are
  // checked afterwards, so a call with the wrong scope uses up the id as well.
  WebRecord record = std::move(found->second);
  table.erase(found);
  if (record.scope != scope || older_than(record, now, lifetime)) return web_failure(invalid);
  return std::move(record.payload);
}

// Returns a pointer into the cache, good until that entry is erased; the error is written only
// when the result is null. The cache is const here, so an expired record is refused but not
// removed. It therefore answers WEB_CACHE_SCOPE_INVALID while it is still in the table and
// WEB_CACHE_EXPIRED once it has been purged.
const WebRecord* find_cached_record(const WebCache& cache, std::string_view id, const WebScope& scope,
                                    core::Instant now, core::ApiError* error) {
  auto found = cache.cached.find(std::string(id));
  if (found == cache.cached.end()) {
    *error = web_failure("WEB_CACHE_EXPIRED").error();
    return nullptr;
  }
  if (found->second.scope != scope || older_than(found->second, now, kCachedEvidenceSeconds)) {
    *error = web_failure("WEB_CACHE_SCOPE_INVALID").error();
    return nullptr;
  }
  return &found->second;
}

// What a web evidence command supplies: the receipt, the service's selection, the evidence data
// and the list of selected fragment ids.
struct EvidenceInput {
  core::Json receipt;
  core::Json selection;
  core::Json data;
  core::Json selected_ids;
  // True when the evidence came out of the cache, in which case the reply reports zero usage
  // instead of the usage stored with the data.
  bool cached_before = false;
};

// Brings both commands into one form, so the later checks needn't know where the evidence came
// from. Supplying cached evidence takes the receipt and data from the cache, and the permission
// and fragment ids from the command. Caching new evidence takes everything from the command, or
// the data from `local` when that is given.
std::expected<EvidenceInput, core::ApiError> read_evidence_command(const WebCache& cache,
                                                                   const WebScope& scope, core::Json& command,
                                                                   std::optional<core::Json>& local,
                                                                   core::Instant now) {
  const core::Json kind = at(command, {"command"});
  if (is_text_equal(kind, "SUPPLY_SELECTED_LOCAL_WEB_EVIDENCE")) {
    const core::Json id = at(command, {"evidence_id"});
    if (!id.is_string()) return web_failure("WEB_CACHE_ID_INVALID");
    core::ApiError error;
    const WebRecord* record = find_cached_record(cache, id.get_ref<const std::string&>(), scope, now, &error);
    if (record == nullptr) return std::unexpected(std::move(error));
    // The permission stands in the selection's place, so it must carry the claims that
    // receipt_is_valid looks for in a selection.
    return EvidenceInput{at(record->payload, {"receipt"}), at(command, {"permission"}),
                         at(record->payload, {"data"}), at(command, {"fragment_ids"}), true};
  }
  if (is_text_equal(kind, "CACHE_LOCAL_WEB_EVIDENCE")) {
    EvidenceInput input;
    if (local) {
      // With local data the receipt and selection are read from the top level of the command;
      // otherwise all three parts are read from under "evidence". The local data is moved out and
      // can't be used by the caller afterwards.
      input = EvidenceInput{at(command, {"receipt"}), at(command, {"selection"}), std::move(*local), nullptr,
                            false};
    } else {
      input = EvidenceInput{at(command, {"evidence", "receipt"}), at(command, {"evidence", "selection"}),
                            at(command, {"evidence", "data"}), nullptr, false};
    }
    // Both forms of this command name their fragments inside the selection's claims. A missing
    // list becomes null here and is refused later by select_fragments.
    input.selected_ids = at(input.selection, {"claims", "selected_fragments"});
    return input;
  }
  return web_failure("WEB_SERVER_COMMAND_INVALID");
}

// Both receipt and selection must name the scope's project, so evidence can't be paired with
// another project's selection. The receipt's cache policy must equal the one this code applies,
// which means that changing the record limit or lifetime makes receipts with the old figures
// invalid. The id is checked to be a string because supply_web_evidence later reads it as one
// without testing.
bool receipt_is_valid(const EvidenceInput& input, const WebScope& scope) {
  return at(input.receipt, {"claims", "id"}).is_string() &&
         is_text_equal(at(input.receipt, {"claims", "authority"}), "SERVER_WEB_EVIDENCE") &&
         is_text_equal(at(input.receipt, {"claims", "project_id"}), scope.project_id) &&
         is_text_equal(at(input.selection, {"claims", "project_id"}), scope.project_id) &&
         core::equal(at(input.receipt, {"claims", "cache_policy"}), web_cache_policy());
}

// The selected fragments in the selection's order (a repeated id gives the same fragment again).
std::expected<std::vector<core::Json>, core::ApiError> select_fragments(const EvidenceInput& input) {
  if (!input.selected_ids.is_array()) return web_failure("WEB_SELECTION_INVALID");
  const core::Json fragments = at(input.data, {"fragments"});
  if (!fragments.is_array()) return web_failure("WEB_FRAGMENTS_INVALID");
  std::vector<core::Json> selected;
  for (const core::Json& id : input.selected_ids) {
    // The first fragment with the id wins if the data holds several. One id without a match fails
    // the whole selection, while an empty list succeeds with no fragments.
    auto match = std::find_if(fragments.begin(), fragments.end(), [&](const core::Json& fragment) {
      return core::equal(at(fragment, {"id"}), id);
    });
    if (match == fragments.end()) return web_failure("WEB_FRAGMENT_MISSING");
    selected.push_back(*match);
  }
  return selected;
}

void enter_cached(WebCache& cache, const WebScope& scope, const std::string& cache_id,
                  const EvidenceInput& input, core::Instant now) {
  // Expired records go before the size is checked; otherwise a dead record could cause a live one
  // to be evicted.
  std::erase_if(cache.cached,
                [now](const auto& e) { return older_than(e.second, now, kCachedEvidenceSeconds); });
  if (cache.cached.contains(cache_id)) return;  // its payload and its age stay
  // The limit counts records of all scopes together, so an entry for one scope can push out the
  // oldest of another. When entry times are equal, the record with the smallest id goes, because
  // the table is ordered by id.
  if (cache.cached.size() >= kCachedEvidenceRecords) {
    auto oldest = std::min_element(
        cache.cached.begin(), cache.cached.end(),
        [](const auto& a, const auto& b) { return a.second.entered_at < b.second.entered_at; });
    cache.cached.erase(oldest);
  }
  cache.cached.emplace(cache_id,
                       WebRecord{scope, now, core::Json{{"receipt", input.receipt}, {"data", input.data}}});
}

// The reference id is the cache id of the evidence. Together with the fragment id it is the pair
// find_web_fragment_url needs to get back to the address while the record is cached.
core::Json web_source(const core::Json& fragment, const std::string& reference_id) {
  return core::Json{{"title", at(fragment, {"label"})},
                    {"url", at(fragment, {"url"})},
                    {"kind", at(fragment, {"kind"})},
                    {"reference_id", reference_id},
                    {"fragment_id", at(fragment, {"id"})}};
}

}  // namespace

// Swaps the reply's draft for an id, so the full draft stays in the cache and the reply carries
// just its inner request. Expired drafts are purged first, even when the reply turns out to hold
// no draft.
void store_web_draft(WebCache& cache, const WebScope& scope, core::Json& reply, core::Instant now) {
  std::erase_if(cache.drafts, [now](const auto& e) { return older_than(e.second, now, kWebDraftSeconds); });
  if (!reply.is_object()) return;
  auto found = reply.find("web_draft");
  if (found == reply.end()) return;
  core::Json draft = std::move(*found);
  reply.erase("web_draft");
  // The request is copied out here, before the draft is moved into the table below. It stays null
  // when the claims or the request are missing, and the draft is stored all the same.
  core::Json request = nullptr;
  if (draft.is_object()) {
    auto claims = draft.find("claims");
    if (claims != draft.end() && claims->is_object()) {
      auto inner = claims->find("request");
      if (inner != claims->end()) request = *inner;
    }
  }
  const std::string id = core::new_uuid_v4();
  cache.drafts.insert_or_assign(id, WebRecord{scope, now, std::move(draft)});
  reply["desktop_web_request_id"] = id;
  reply["web_request"] = std::move(request);
}

// Purges expired records of all scopes, then returns the receipts of the given scope in order of
// cache id, not of age. A record without a receipt yields null, so the list still has one entry
// for each matching record.
std::vector<core::Json> list_web_cache(WebCache& cache, const WebScope& scope, core::Instant now) {
  std::erase_if(cache.cached,
                [now](const auto& e) { return older_than(e.second, now, kCachedEvidenceSeconds); });
  std::vector<core::Json> receipts;
  for (const auto& [id, record] : cache.cached) {
    if (record.scope != scope) continue;
    auto receipt = record.payload.is_object() ? record.payload.find("receipt") : record.payload.end();
    receipts.push_back(record.payload.is_object() && receipt != record.payload.end() ? *receipt
                                                                                     : core::Json(nullptr));
  }
  return receipts;
}

std::expected<core::Json, core::ApiError> take_web_evidence(WebCache& cache, std::string_view id,
                                                            const WebScope& scope, core::Instant now) {
  return take_record(cache.evidence_records, id, scope, now, kSuppliedEvidenceSeconds, "WEB_EVIDENCE_EXPIRED",
                     "WEB_EVIDENCE_SCOPE_INVALID");
}

std::expected<core::Json, core::ApiError> take_web_draft(WebCache& cache, std::string_view id,
                                                         const WebScope& scope, core::Instant now) {
  return take_record(cache.drafts, id, scope, now, kWebDraftSeconds, "WEB_DRAFT_EXPIRED",
                     "WEB_DRAFT_SCOPE_INVALID");
}

std::expected<core::Json, core::ApiError> find_cached_web_evidence(const WebCache& cache, std::string_view id,
                                                                   const WebScope& scope, core::Instant now) {
  core::ApiError error;
  const WebRecord* record = find_cached_record(cache, id, scope, now, &error);
  if (record == nullptr) return std::unexpected(std::move(error));
  return at(record->payload, {"receipt"});
}

// The lifetime is given in milliseconds while the code here counts in seconds, hence the factor of
// 1,000. Both figures come from the constants that enter_cached applies, so the stated policy and
// the real one can't drift apart.
core::Json web_cache_policy() {
  return core::Json{{"max_records", kCachedEvidenceRecords},
                    {"ttl_ms", kCachedEvidenceSeconds * 1'000},
                    {"eviction", "OLDEST_FETCHED"}};
}

// Takes command and local data by value, so a refusal leaves the cache as it was. On success the
// reply carries a fresh evidence id for take_web_evidence, plus the sources, whose reference id is
// the receipt's own id.
std::expected<core::Json, core::ApiError> supply_web_evidence(WebCache& cache, const WebScope& scope,
                                                              core::Json command,
                                                              std::optional<core::Json> local,
                                                              core::Instant now) {
  auto input = read_evidence_command(cache, scope, command, local, now);
  if (!input) return std::unexpected(input.error());
  if (!receipt_is_valid(*input, scope)) return web_failure("WEB_RECEIPT_INVALID");
  auto selected = select_fragments(*input);
  if (!selected) return std::unexpected(selected.error());
  // Nothing has changed so far; from here the evidence is entered.
  const std::string cache_id = at(input->receipt, {"claims", "id"}).get<std::string>();
  // When the evidence came from the cache, its id is already there, so this call changes neither
  // the payload nor the age: reuse does not extend a record's life.
  enter_cached(cache, scope, cache_id, *input, now);
  core::Json sources = core::Json::array();
  // The sources must be built before the selected fragments are moved into the evidence record
  // below.
  for (const core::Json& fragment : *selected) sources.push_back(web_source(fragment, cache_id));
  const std::string evidence_id = core::new_uuid_v4();
  std::erase_if(cache.evidence_records,
                [now](const auto& e) { return older_than(e.second, now, kSuppliedEvidenceSeconds); });
  // Stores the selected fragments and leaves out the rest of the data, unlike the cached record,
  // which keeps it whole for later selections.
  cache.evidence_records.insert_or_assign(
      evidence_id, WebRecord{scope, now,
                             core::Json{{"receipt", input->receipt},
                                        {"selection", input->selection},
                                        {"data", core::Json{{"fragments", std::move(*selected)}}}}});
  const core::Json usage = input->cached_before ? core::Json{{"input_tokens", 0},
                                                             {"output_tokens", 0},
                                                             {"provider_attempts", 0},
                                                             {"search_requests", 0}}
                                                : at(input->data, {"usage"});
  return core::Json{{"desktop_web_evidence_id", evidence_id},
                    {"web_sources", std::move(sources)},
                    {"web_usage", usage},
                    {"cache_location", "USER_MACHINE"},
                    {"automatic_retry", false}};
}

// Resolves a source's reference and fragment ids to its address without using up the record. The
// address is checked against the public HTTPS rule on each lookup, since caching does not check
// it.
std::expected<std::string, core::ApiError> find_web_fragment_url(const WebCache& cache,
                                                                 std::string_view reference_id,
                                                                 std::string_view fragment_id,
                                                                 const WebScope& scope, core::Instant now) {
  core::ApiError error;
  const WebRecord* record = find_cached_record(cache, reference_id, scope, now, &error);
  if (record == nullptr) return std::unexpected(std::move(error));
  const core::Json* fragments = nullptr;
  // On a value that is not an object, find returns the end iterator, so the search is harmless
  // before the type test. The contains test is needed because indexing a const object by a missing
  // key is undefined.
  if (auto data = record->payload.find("data"); record->payload.is_object() &&
                                                data != record->payload.end() && data->is_object() &&
                                                data->contains("fragments"))
    fragments = &(*data)["fragments"];
  if (fragments != nullptr && fragments->is_array()) {
    for (const core::Json& fragment : *fragments) {
      // The first fragment with this id decides the result: if its address is missing or refused,
      // a later one with the same id is not tried.
      if (!is_text_equal(at(fragment, {"id"}), fragment_id)) continue;
      const core::Json url = at(fragment, {"url"});
      if (!url.is_string()) return web_failure(kWebUrlInvalid);
      const std::string& text = url.get_ref<const std::string&>();
      if (auto checked = check_public_https_url(text); !checked) return std::unexpected(checked.error());
      return text;  // as stored, not in the rule's normalized form
    }
  }
  return web_failure("WEB_FRAGMENT_MISSING");
}

// Clears the scope from all three tables, so its drafts, cached evidence and evidence ids not yet
// taken all stop working; records of other scopes stay.
void forget_web_scope(WebCache& cache, const WebScope& scope) {
  for (auto* table : {&cache.drafts, &cache.cached, &cache.evidence_records}) {
    std::erase_if(*table, [&scope](const auto& e) { return e.second.scope == scope; });
  }
}

}  // namespace kovra::runtime::web
