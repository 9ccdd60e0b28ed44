// The source context of one chat-turn request and the `Sources` state, the short-lived store of
// contexts that a later request of the same turn continues from.
//
// A context records what the native side sent the service about the project (the catalogue
// snapshot and its manifest) and under which bindings (project id, server origin, memory session),
// together with the grants the service has given since. A receipt stored in `Sources` keeps such a
// context for 600 seconds so that a question-first or confirmed intent can pick it up again; saving
// or importing files drops a project's receipts, since their grants were given for the old content.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/api_error.hpp"
#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::app {

// Kept opaque here: the chat evidence owns its records; a context only carries them from one step of
// a turn to the next.
struct ChatEvidence;

// Where the project's memory lives: the local store root of the Api state, copied into the context.
struct MemoryNamespace {
  std::filesystem::path store_root;
};

// The grant of a finalization ticket: the ticket as the service sent it and how long it holds from
// the instant it was accepted.
struct ResultPermission {
  core::Instant granted_at{};
  core::Json ticket;
  std::chrono::milliseconds lifetime{0};
};

inline constexpr std::string_view kSourceContextInvalid = "SOURCE_CONTEXT_INVALID";
inline constexpr std::size_t kMaxSourceReceipts = 16;
inline constexpr long long kSourceReceiptLifetimeSeconds = 600;

inline constexpr std::string_view kSourceReceiptsNotReady = "Source receipts ไม่พร้อม";
// The descriptors map of a context whose lock was left broken.
inline constexpr std::string_view kDescriptorsNotReady = "Source descriptors ไม่พร้อม";
inline constexpr std::string_view kSourceReceiptCapacity = "Source receipt capacity เต็ม กรุณาเริ่มใหม่ภายหลัง";
inline constexpr std::string_view kSourceReceiptMissing =
    "ไม่พบ source receipt ของ Kovra หรือหมดอายุ กรุณาส่งคำขอใหม่";
inline constexpr std::string_view kSourceReceiptIntentMismatch = "Permission ไม่ตรงกับคำตอบจริงของ Kovra";
inline constexpr std::string_view kSourceAuthorityNotReady = "Source authority cache ไม่พร้อม";

// Path -> content hash of every project file the source broker supplied to the service in a turn.
using SourceDescriptors = core::Guarded<std::map<std::string, std::string>>;

struct SourceContext {
  std::string project_id;
  std::string origin;
  runtime::CatalogSnapshot snapshot;
  std::vector<core::Json> selected_routes;
  std::vector<core::Json> route_inventory;
  std::shared_ptr<const MemoryNamespace> memory_namespace;
  std::optional<std::string> session_id;
  std::shared_ptr<const ChatEvidence> chat_evidence;
  std::optional<runtime::ProjectSpace> project_space;
  std::optional<core::Instant> permission_granted_at;
  std::shared_ptr<const ResultPermission> result_permission;
  std::optional<core::Json> continuation_receipt;
  // Set by the context preparation of an intent request: the project's input turn.
  std::optional<std::uint64_t> input_turn;
  // Shared by every copy of the context, so what the broker supplies is seen by all of them.
  std::shared_ptr<SourceDescriptors> descriptors = std::make_shared<SourceDescriptors>();
};

struct SourceReceipt {
  SourceContext context;
  core::Instant stored_at{};
  core::Json intent;
};

class Sources {
 public:
  explicit Sources(const core::Clock& clock = core::system_clock()) : clock_(&clock) {}
  Sources(const Sources&) = delete;
  Sources& operator=(const Sources&) = delete;

  using Table = std::unordered_map<std::string, SourceReceipt>;
  std::expected<core::Guarded<Table>::Locked, core::BrokenLock> lock() { return receipts_.lock(); }
  const core::Clock& clock() const { return *clock_; }

 private:
  const core::Clock* clock_;
  core::Guarded<Table> receipts_;
};

// SOURCE_CONTEXT_INVALID with the message, outcome "not_sent", no status or body.
core::ApiError source_context_error(std::string message);

// Stores the receipt under key (stored_at is the given receipt's; callers stamp it with
// sources.clock().now()). Entries 600 s old are pruned first; a new key beyond 16 live entries is
// refused and the receipt dropped; an existing key is replaced.
std::expected<void, core::ApiError> store_source_receipt(Sources& sources, std::string key,
                                                         SourceReceipt receipt);

// A copy of the context stored under key when the entry is younger than 600 s and its intent
// equals `intent` (strict JSON equality, member order irrelevant). The entry stays.
std::expected<SourceContext, core::ApiError> match_source_receipt(Sources& sources, std::string_view key,
                                                                  const core::Json& intent);

// The same, and the entry is removed, so a receipt admits one request.
std::expected<SourceContext, core::ApiError> take_source_receipt(Sources& sources, std::string_view key,
                                                                 const core::Json& intent);

// Drops every entry whose context belongs to the project (byte-for-byte id match). The message is
// "Source authority cache ไม่พร้อม" when the lock is broken.
std::expected<void, core::ApiError> forget_project_source_authority(Sources& sources,
                                                                    std::string_view project_id);

}  // namespace kovra::app
