/*
 * Keeps source receipts in one locked table, so that a later request with the same key and an
 * equal intent gets back the SourceContext stored for it. store_source_receipt adds or replaces an
 * entry, match_source_receipt copies its context out, and take_source_receipt does the same and
 * then removes it. Expired entries are refused on lookup but pruned only on a store.
 */
#include "app/chat/sources/sources.hpp"

#include <chrono>
#include <utility>

#include "core/result.hpp"

namespace kovra::app {
namespace {

long long whole_seconds_since(core::Instant then, core::Instant now) {
  if (now <= then) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

// The limit itself is already too old: a receipt is valid while its age in whole seconds is below
// the lifetime.
bool expired(const SourceReceipt& receipt, core::Instant now) {
  return whole_seconds_since(receipt.stored_at, now) >= kSourceReceiptLifetimeSeconds;
}

}  // namespace

core::ApiError source_context_error(std::string message) {
  return core::ApiError::create(std::string(kSourceContextInvalid), std::move(message),
                                core::kOutcomeNotSent);
}

std::expected<void, core::ApiError> store_source_receipt(Sources& sources, std::string key,
                                                         SourceReceipt receipt) {
  const core::Instant now = sources.clock().now();
  auto table = sources.lock();
  if (!table) return std::unexpected(source_context_error(std::string(kSourceReceiptsNotReady)));
  // Pruning goes before the capacity test, so expired receipts do not use up room that a new one
  // needs.
  std::erase_if(**table, [now](const auto& entry) { return expired(entry.second, now); });
  // Replacing an existing key does not grow the table, so it is allowed even when the table is
  // full.
  if ((*table)->size() >= kMaxSourceReceipts && !(*table)->contains(key)) {
    return std::unexpected(source_context_error(std::string(kSourceReceiptCapacity)));
  }
  (*table)->insert_or_assign(std::move(key), std::move(receipt));
  return {};
}

std::expected<SourceContext, core::ApiError> match_source_receipt(Sources& sources, std::string_view key,
                                                                  const core::Json& intent) {
  const core::Instant now = sources.clock().now();
  auto table = sources.lock();
  if (!table) return std::unexpected(source_context_error(std::string(kSourceReceiptsNotReady)));
  auto found = (*table)->find(std::string(key));
  // An expired entry is left for the next store to prune.
  if (found == (*table)->end() || expired(found->second, now)) {
    return std::unexpected(source_context_error(std::string(kSourceReceiptMissing)));
  }
  // A different intent is refused but the entry stays, so the request it was stored for can still
  // claim it.
  if (!core::equal(found->second.intent, intent)) {
    return std::unexpected(source_context_error(std::string(kSourceReceiptIntentMismatch)));
  }
  return found->second.context;
}

std::expected<SourceContext, core::ApiError> take_source_receipt(Sources& sources, std::string_view key,
                                                                 const core::Json& intent) {
  // The match releases its lock on return, which is why the table is locked again to erase. When
  // the match fails, nothing is removed.
  SourceContext copy = KOVRA_TRY(match_source_receipt(sources, key, intent));
  auto table = sources.lock();
  if (!table) return std::unexpected(source_context_error(std::string(kSourceReceiptsNotReady)));
  // Another request may have replaced the entry meanwhile; the copy that matched is what is returned.
  (*table)->erase(std::string(key));
  return copy;
}

std::expected<void, core::ApiError> forget_project_source_authority(Sources& sources,
                                                                    std::string_view project_id) {
  auto table = sources.lock();
  if (!table) return std::unexpected(source_context_error(std::string(kSourceAuthorityNotReady)));
  // Selects by the project in the stored context, whatever the key, intent or age. Finding no
  // entry is a success too.
  std::erase_if(**table,
                [project_id](const auto& entry) { return entry.second.context.project_id == project_id; });
  return {};
}

}  // namespace kovra::app
