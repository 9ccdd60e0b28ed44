// The short-lived web state of the chat turn, kept in memory inside the Api state: web request
// drafts (600 s), cached web evidence (7,200 s, at most 4) and supplied evidence (120 s). Every record
// is bound to a scope of three texts (origin, profile, project id) and handed out only to a request
// with the same three. Nothing here waits, reads or writes.
#pragma once
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api_error.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "runtime/web/address_policy.hpp"

namespace kovra::runtime::web {

struct WebScope {
  std::string origin;
  std::string profile;
  std::string project_id;
  bool operator==(const WebScope&) const = default;
};

struct WebRecord {
  WebScope scope;
  core::Instant entered_at{};
  core::Json payload;
};

inline constexpr long long kWebDraftSeconds = 600;
inline constexpr long long kCachedEvidenceSeconds = 7'200;
inline constexpr long long kSuppliedEvidenceSeconds = 120;
inline constexpr std::size_t kCachedEvidenceRecords = 4;

struct WebCache {
  std::map<std::string, WebRecord> drafts;
  std::map<std::string, WebRecord> cached;
  std::map<std::string, WebRecord> evidence_records;
};

// Sweeps old drafts; when the reply carries "web_draft", keeps it under a new id and puts
// "desktop_web_request_id" and "web_request" (the draft's claims.request) into the reply instead.
void store_web_draft(WebCache& cache, const WebScope& scope, core::Json& reply, core::Instant now);

// Sweeps cached evidence 7,200 s old and lists the "receipt" of every remaining record of the scope
// (null for a record without one), in key order.
std::vector<core::Json> list_web_cache(WebCache& cache, const WebScope& scope, core::Instant now);

// The one message of every web cache failure (the URL rule's message too).
inline constexpr std::string_view kWebEvidenceStale = kWebAddressRefused;

// Takes the draft under id out of the cache, whatever follows: WEB_DRAFT_EXPIRED when there is none,
// WEB_DRAFT_SCOPE_INVALID when its scope differs or it is 600 whole seconds old or older.
std::expected<core::Json, core::ApiError> take_web_draft(WebCache& cache, std::string_view id,
                                                         const WebScope& scope, core::Instant now);

// A copy of the receipt of the cached record under id (null when it has none), left in place:
// WEB_CACHE_EXPIRED when there is none, WEB_CACHE_SCOPE_INVALID when its scope differs or it is
// 7,200 whole seconds old or older (no sweep has to have reached it).
std::expected<core::Json, core::ApiError> find_cached_web_evidence(const WebCache& cache, std::string_view id,
                                                                   const WebScope& scope, core::Instant now);

// The exact cache policy every evidence receipt carries in claims.cache_policy.
core::Json web_cache_policy();

// The service's web evidence command: "CACHE_LOCAL_WEB_EVIDENCE" (new evidence: the local capture or
// search result, else the command's own "evidence") or "SUPPLY_SELECTED_LOCAL_WEB_EVIDENCE" (a
// selection from evidence cached earlier). Checks the receipt and the selection, picks the selected
// fragments, caches the evidence (at most 4 records, oldest evicted; a record already under the
// receipt's id stays as it was) and keeps the selection for 120 s under a new desktop evidence id.
// Replies {"automatic_retry": false, "cache_location": "USER_MACHINE", "desktop_web_evidence_id",
// "web_sources", "web_usage"}. A failure leaves the cache as it was.
std::expected<core::Json, core::ApiError> supply_web_evidence(WebCache& cache, const WebScope& scope,
                                                              core::Json command,
                                                              std::optional<core::Json> local,
                                                              core::Instant now);

// The stored address of the first fragment whose "id" is the text fragment_id in the cached record
// under reference_id, once the URL rule accepts it. Reads without sweeping or renewing anything:
// the failures of find_cached_web_evidence, WEB_FRAGMENT_MISSING, WEB_URL_INVALID (no text "url"), or
// the URL rule's refusal.
std::expected<std::string, core::ApiError> find_web_fragment_url(const WebCache& cache,
                                                                 std::string_view reference_id,
                                                                 std::string_view fragment_id,
                                                                 const WebScope& scope, core::Instant now);

// Takes the supplied evidence under id out of the cache, whatever follows, so it is handed out at most
// once: WEB_EVIDENCE_EXPIRED when there is none, WEB_EVIDENCE_SCOPE_INVALID when its scope differs or
// it is 120 whole seconds old or older (outcome "not_sent" both).
std::expected<core::Json, core::ApiError> take_web_evidence(WebCache& cache, std::string_view id,
                                                            const WebScope& scope, core::Instant now);

// Drops every draft, cached record and supplied record of the scope.
void forget_web_scope(WebCache& cache, const WebScope& scope);

}  // namespace kovra::runtime::web
