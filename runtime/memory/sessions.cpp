#include "runtime/memory/sessions.hpp"

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"
#include "runtime/memory/store.hpp"

namespace kovra::runtime::memory {

using core::Json;

namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

MemoryLocation session_location(std::string_view name_space, const std::string& origin_hash) {
  return {std::string(kSessionsFolder), std::string(name_space), origin_hash};
}

std::string session_record(std::string_view name_space, const std::string& origin_hash,
                           std::string_view session_id) {
  return core::canonical(Json{{"origin_hash", origin_hash},
                              {"project_id", std::string(name_space)},
                              {"schema_version", 1},
                              {"session_id", std::string(session_id)}});
}

// The member as a text equal to `expected`, byte for byte; a missing member or another type is not.
bool text_equals(const Json& object, std::string_view key, std::string_view expected) {
  if (!object.is_object()) return false;
  auto found = object.find(std::string(key));
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

// A UUID in a form that is also a namespace: 32 hexadecimal digits or the hyphenated form.
bool namespace_uuid(std::string_view text) {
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
    KOVRA_TRY_VOID(write_memory_record(guard, location, session_record(name_space, origin_hash, session_id),
                                       RecordKind::kImmutable));
    return session_id;
  }
  auto record = core::parse_json(*stored);
  if (!record) return fail(kMsgSessionDamaged);
  auto id = record->is_object() ? record->find("session_id") : record->end();
  if (id == record->end() || !id->is_string()) return fail(kMsgSessionIncomplete);
  std::string session_id = id->get<std::string>();
  KOVRA_TRY_VOID(check_memory_namespace(session_id));
  if (!text_equals(*record, "project_id", name_space) || !text_equals(*record, "origin_hash", origin_hash)) {
    return fail(kMsgSessionBinding);
  }
  return session_id;
}

std::expected<void, std::string> record_session_rollover(const std::filesystem::path& root,
                                                         std::string_view name_space, std::string_view origin,
                                                         std::string_view previous_session_id,
                                                         std::string_view new_session_id, const Json& handoff,
                                                         const core::CancellationToken& cancel) {
  KOVRA_TRY_VOID(check_memory_namespace(name_space));
  if (!namespace_uuid(new_session_id)) return fail(kMsgNewSessionInvalid);
  const std::string origin_hash = core::sha256_hex(origin);
  MemoryRoot guard = KOVRA_TRY(lock_memory_root(root, cancel));
  const MemoryLocation location = session_location(name_space, origin_hash);
  const auto stored = KOVRA_TRY(read_memory_file(guard, location, kSessionReadLimit));
  if (!stored) return fail(kMsgPreviousSessionMissing);
  auto record = core::parse_json(*stored);
  if (!record) return fail(kMsgPreviousSessionDamaged);
  if (!text_equals(*record, "session_id", previous_session_id) ||
      !text_equals(handoff, "previous_session_id", previous_session_id) ||
      !text_equals(handoff, "session_id", new_session_id) ||
      !text_equals(handoff, "project_id", name_space)) {
    return fail(kMsgRolloverBinding);
  }
  Json kept = handoff;
  kept.erase("server_binding");
  const MemoryLocation handoff_location{std::string(kHandoffFolder), std::string(name_space),
                                        std::string(new_session_id) + ".json"};
  KOVRA_TRY_VOID(write_memory_record(guard, handoff_location, core::canonical(kept), RecordKind::kImmutable));
  return write_memory_record(guard, location, session_record(name_space, origin_hash, new_session_id),
                             RecordKind::kReplaceable);
}

}  // namespace kovra::runtime::memory
