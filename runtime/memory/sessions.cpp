/*
 * Binds a project and an origin to a session id through one small JSON record per pair, and moves
 * that binding to a new id at a rollover. Both operations check the namespace before they touch
 * the disk, hash the origin to get the file name, and hold the store lock in a local guard until
 * they return, so reading the record and writing its successor happen under one lock. A record is
 * compared with what the caller expects before its id is used or replaced.
 */
#include "runtime/memory/sessions.hpp"

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"
#include "runtime/memory/record_json.hpp"
#include "runtime/memory/store.hpp"

namespace kovra::runtime::memory {

using core::Json;

namespace {

MemoryLocation session_location(std::string_view name_space, const std::string& origin_hash) {
  return {std::string(kSessionsFolder), std::string(name_space), origin_hash};
}

// The record repeats the project and origin hash that its path already names, so that a reader can
// tell when a file's content belongs elsewhere.
std::string session_record(std::string_view name_space, const std::string& origin_hash,
                           std::string_view session_id) {
  return core::canonical(Json{{"origin_hash", origin_hash},
                              {"project_id", std::string(name_space)},
                              {"schema_version", 1},
                              {"session_id", std::string(session_id)}});
}

// A UUID in a form that is also a namespace: 32 hexadecimal digits or the hyphenated form.
bool namespace_uuid(std::string_view text) {
  // The length test leaves out longer spellings whatever the parser takes: braces make 38
  // characters and a "urn:uuid:" prefix 45.
  return core::parses_as_uuid(text) && (text.size() == 32 || text.size() == 36);
}

}  // namespace

std::expected<std::string, std::string> open_local_session(const std::filesystem::path& root,
                                                           std::string_view name_space,
                                                           std::string_view origin,
                                                           const core::CancellationToken& cancel) {
  KOVRA_TRY_VOID(check_memory_namespace(name_space));
  const std::string origin_hash = core::sha256_hex(origin);
  MemoryRoot guard = KOVRA_TRY(lock_memory_root(root, cancel));
  const MemoryLocation location = session_location(name_space, origin_hash);
  const auto stored = KOVRA_TRY(read_memory_file(guard, location, kSessionReadLimit));
  if (!stored) {
    std::string session_id = core::new_uuid_v4();
    // The new id is returned only after this write succeeds; otherwise the caller would hold an id
    // that the next call could not find.
    KOVRA_TRY_VOID(write_memory_record(guard, location, session_record(name_space, origin_hash, session_id),
                                       RecordKind::kImmutable));
    return session_id;
  }
  auto record = core::parse_json(*stored);
  if (!record) return failure(kMsgSessionDamaged);
  // JSON that is not an object gets end() and so fails in the same way as an object without the
  // key.
  auto id = record->is_object() ? record->find("session_id") : record->end();
  if (id == record->end() || !id->is_string()) return failure(kMsgSessionIncomplete);
  std::string session_id = id->get<std::string>();
  // The stored id must itself pass as a namespace; "a b" is refused here, before the binding is
  // compared.
  KOVRA_TRY_VOID(check_memory_namespace(session_id));
  if (!text_member_equals(*record, "project_id", name_space) ||
      !text_member_equals(*record, "origin_hash", origin_hash)) {
    return failure(kMsgSessionBinding);
  }
  return session_id;
}

std::expected<void, std::string> record_session_rollover(const std::filesystem::path& root,
                                                         std::string_view name_space, std::string_view origin,
                                                         std::string_view previous_session_id,
                                                         std::string_view new_session_id, const Json& handoff,
                                                         const core::CancellationToken& cancel) {
  KOVRA_TRY_VOID(check_memory_namespace(name_space));
  // The new id becomes a file name below, so its form is checked before the lock is taken.
  if (!namespace_uuid(new_session_id)) return failure(kMsgNewSessionInvalid);
  const std::string origin_hash = core::sha256_hex(origin);
  MemoryRoot guard = KOVRA_TRY(lock_memory_root(root, cancel));
  const MemoryLocation location = session_location(name_space, origin_hash);
  const auto stored = KOVRA_TRY(read_memory_file(guard, location, kSessionReadLimit));
  if (!stored) return failure(kMsgPreviousSessionMissing);
  auto record = core::parse_json(*stored);
  if (!record) return failure(kMsgPreviousSessionDamaged);
  // The stored id must still be the previous one, so a rollover that already went through fails
  // when repeated.
  if (!text_member_equals(*record, "session_id", previous_session_id) ||
      !text_member_equals(handoff, "previous_session_id", previous_session_id) ||
      !text_member_equals(handoff, "session_id", new_session_id) ||
      !text_member_equals(handoff, "project_id", name_space)) {
    return failure(kMsgRolloverBinding);
  }
  Json kept = handoff;
  kept.erase("server_binding");
  const MemoryLocation handoff_location{std::string(kHandoffFolder), std::string(name_space),
                                        std::string(new_session_id) + ".json"};
  // The hand-off goes first: if this write fails, the session record still names the previous id.
  KOVRA_TRY_VOID(write_memory_record(guard, handoff_location, core::canonical(kept), RecordKind::kImmutable));
  return write_memory_record(guard, location, session_record(name_space, origin_hash, new_session_id),
                             RecordKind::kReplaceable);
}

}  // namespace kovra::runtime::memory
