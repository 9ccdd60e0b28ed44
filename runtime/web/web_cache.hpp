// The short-lived web state of the chat turn, kept in memory inside the Api state: web request
// drafts (600 s), cached web evidence (7,200 s, at most 4) and supplied evidence (120 s). Every record
// is bound to a scope of three texts (origin, profile, project id) and handed out only to a request
// with the same three. Nothing here waits, reads or writes.
#pragma once
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/api_error.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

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

inline constexpr std::string_view kWebEvidenceStale = "หลักฐานเว็บหมดอายุหรือไม่ตรงกับคำขอ กรุณาส่งคำขอใหม่";

// Takes the supplied evidence under id out of the cache, whatever follows, so it is handed out at most
// once: WEB_EVIDENCE_EXPIRED when there is none, WEB_EVIDENCE_SCOPE_INVALID when its scope differs or
// it is 120 whole seconds old or older (outcome "not_sent" both).
std::expected<core::Json, core::ApiError> take_web_evidence(WebCache& cache, std::string_view id,
                                                            const WebScope& scope, core::Instant now);

// Drops every draft, cached record and supplied record of the scope.
void forget_web_scope(WebCache& cache, const WebScope& scope);

}  // namespace kovra::runtime::web
