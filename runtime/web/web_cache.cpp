#include "runtime/web/web_cache.hpp"

#include <chrono>
#include <utility>

#include "core/ids.hpp"

namespace kovra::runtime::web {
namespace {

bool older_than(const WebRecord& record, core::Instant now, long long seconds) {
  return now >= record.entered_at &&
         std::chrono::duration_cast<std::chrono::seconds>(now - record.entered_at).count() >= seconds;
}

}  // namespace

void store_web_draft(WebCache& cache, const WebScope& scope, core::Json& reply, core::Instant now) {
  std::erase_if(cache.drafts, [now](const auto& e) { return older_than(e.second, now, kWebDraftSeconds); });
  if (!reply.is_object()) return;
  auto found = reply.find("web_draft");
  if (found == reply.end()) return;
  core::Json draft = std::move(*found);
  reply.erase("web_draft");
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
  auto found = cache.evidence_records.find(std::string(id));
  if (found == cache.evidence_records.end())
    return std::unexpected(core::ApiError::create("WEB_EVIDENCE_EXPIRED", std::string(kWebEvidenceStale),
                                                  core::kOutcomeNotSent));
  WebRecord record = std::move(found->second);
  cache.evidence_records.erase(found);
  if (record.scope != scope || older_than(record, now, kSuppliedEvidenceSeconds))
    return std::unexpected(core::ApiError::create("WEB_EVIDENCE_SCOPE_INVALID",
                                                  std::string(kWebEvidenceStale), core::kOutcomeNotSent));
  return std::move(record.payload);
}

void forget_web_scope(WebCache& cache, const WebScope& scope) {
  for (auto* table : {&cache.drafts, &cache.cached, &cache.evidence_records}) {
    std::erase_if(*table, [&scope](const auto& e) { return e.second.scope == scope; });
  }
}

}  // namespace kovra::runtime::web
