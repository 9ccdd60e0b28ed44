/*
 * Reads, checks and rewrites a project's note, moves its input-turn counter, and stores texts
 * under the hash of their bytes. The counter operations take the lock, read the checked note,
 * change or compare the counter, and write under that same lock, so two callers that take it
 * cannot get the same number. Every note passes check_short_note both on its way in and on its way
 * out, and a failure returns before the file is replaced. Originals work under the caller's guard
 * and are tied to their file names by hash.
 */
#include "runtime/memory/short_note.hpp"

#include <array>
#include <set>

#include "core/cancel.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "runtime/memory/record_json.hpp"

namespace kovra::runtime::memory {

namespace {

// Matched exactly, including case: "general" is not a known class.
constexpr std::array<std::string_view, 5> kIntentClasses = {"COMMAND", "GENERAL", "QUESTION", "CONTINUE",
                                                            "AMBIGUOUS"};
constexpr std::array<std::string_view, 3> kStates = {"APPLIED", "ANSWERED", "PROPOSED"};
// These text limits count bytes, not characters, so text outside ASCII reaches them sooner. A
// value equal to the limit is accepted.
constexpr std::size_t kSeedMaxBytes = 2'048;
constexpr std::size_t kActionMaxBytes = 256;
constexpr std::size_t kReferenceNameMaxBytes = 512;
constexpr std::size_t kAppliedRoutesMax = 2'048;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

MemoryLocation note_location(std::string_view name_space) {
  return {std::string(kShortNoteFolder), std::string(name_space), std::string(kShortNoteFile)};
}

MemoryLocation original_location(std::string_view name_space, const std::string& file) {
  return {std::string(kOriginalFolder), std::string(name_space), file};
}

// Range, word and size rules are tested before the hash labels, so an entry that breaks both kinds
// reports kMsgNoteEntry. The reference name and output hash are checked only when present.
std::expected<void, std::string> check_entry(const Entry& entry, std::uint64_t input_turn) {
  const bool sound = entry.turn >= 1 && entry.turn <= input_turn &&
                     one_of(kIntentClasses, entry.intent_class) && one_of(kStates, entry.state) &&
                     entry.seed.size() <= kSeedMaxBytes && entry.action.size() <= kActionMaxBytes &&
                     (!entry.reference_name || entry.reference_name->size() <= kReferenceNameMaxBytes) &&
                     entry.applied_routes.size() <= kAppliedRoutesMax;
  if (!sound) return failure(kMsgNoteEntry);
  if (!core::is_sha256_label(entry.input_hash)) return failure(kMsgHashLabel);
  if (entry.output_hash && !core::is_sha256_label(*entry.output_hash)) return failure(kMsgHashLabel);
  return {};
}

}  // namespace

std::expected<void, std::string> check_short_note(const Note& note, std::string_view name_space) {
  if (note.schema_version != 1 || note.project_id != name_space || note.input_turn >= kInputTurnLimit) {
    return failure(kMsgNoteSchema);
  }
  // Holds the turns seen so far. Only turns within 1 to input_turn are inserted; one outside that
  // range falls through to check_entry, which refuses it.
  std::set<std::uint64_t> turns;
  for (const Entry& entry : note.entries) {
    // A repeated turn is checked before the other rules of the entry, as the stored order demands.
    if (entry.turn >= 1 && entry.turn <= note.input_turn && !turns.insert(entry.turn).second) {
      // With entries for turns 3 and 3, the second insert fails and the note is refused here, even
      // if that entry also has a bad hash label.
      return failure(kMsgNoteEntry);
    }
    KOVRA_TRY_VOID(check_entry(entry, note.input_turn));
  }
  return {};
}

std::expected<Note, std::string> read_short_note(MemoryRoot& guard, std::string_view name_space) {
  KOVRA_TRY_VOID(check_memory_namespace(name_space));
  auto bytes = KOVRA_TRY(read_memory_file(guard, note_location(name_space), kNoteReadLimit));
  if (!bytes) {
    // Only an absent file gives an empty note; a damaged one is an error below. Nothing is written
    // here, so a mere read leaves no file behind.
    Note empty;
    empty.project_id = std::string(name_space);
    return empty;
  }
  std::optional<Note> note = decode_note(*bytes);
  if (!note) return failure(kMsgNoteJson);
  KOVRA_TRY_VOID(check_short_note(*note, name_space));
  // Dereferencing the optional gives an lvalue, so without the move the whole note would be copied
  // into the result.
  return std::move(*note);
}

std::expected<void, std::string> write_short_note(MemoryRoot& guard, const Note& note) {
  KOVRA_TRY_VOID(check_short_note(note, note.project_id));
  // check_short_note has made sure that project_id is a namespace; encoding cannot fail.
  return write_memory_record(guard, note_location(note.project_id), encode_note(note),
                             RecordKind::kReplaceable);
}

std::expected<std::uint64_t, std::string> advance_input_turn(const std::filesystem::path& root,
                                                             std::string_view name_space,
                                                             const core::CancellationToken& cancel) {
  MemoryRoot guard = KOVRA_TRY(lock_memory_root(root, cancel));
  Note note = KOVRA_TRY(read_short_note(guard, name_space));
  // From 2^53 - 1 this gives 2^53, which the check inside write_short_note refuses, so the stored
  // counter stays as it was.
  note.input_turn += 1;
  KOVRA_TRY_VOID(write_short_note(guard, note));
  return note.input_turn;
}

std::expected<void, std::string> claim_input_turn(const std::filesystem::path& root,
                                                  std::string_view name_space, std::uint64_t turn,
                                                  const core::CancellationToken& cancel) {
  MemoryRoot guard = KOVRA_TRY(lock_memory_root(root, cancel));
  Note note = KOVRA_TRY(read_short_note(guard, name_space));
  // Zero is tested first because turn - 1 would wrap around to the largest 64-bit value. With the
  // counter at 1, only turn 2 passes: turn 1 compares 1 with 0, and turn 3 compares 1 with 2.
  if (turn == 0 || note.input_turn != turn - 1) return failure(kMsgInputTurnTaken);
  note.input_turn = turn;
  return write_short_note(guard, note);
}

std::expected<std::uint64_t, std::string> read_input_turn(const std::filesystem::path& root,
                                                          std::string_view name_space,
                                                          const core::CancellationToken& cancel) {
  MemoryRoot guard = KOVRA_TRY(lock_memory_root(root, cancel));
  const Note note = KOVRA_TRY(read_short_note(guard, name_space));
  return note.input_turn;
}

// Derives the label and both file names from the bytes, writes the blob, then adds a description
// if none exists. If a run stops between the two writes, storing the same bytes again supplies the
// missing description.
std::expected<std::string, std::string> write_original(MemoryRoot& guard, std::string_view name_space,
                                                       std::string_view bytes,
                                                       std::string_view content_type) {
  const std::string label = core::sha256_label(bytes);
  const std::string hex = KOVRA_TRY(content_hash_hex(label));
  const std::string blob = hex + ".blob";
  KOVRA_TRY_VOID(
      write_memory_record(guard, original_location(name_space, blob), bytes, RecordKind::kImmutable));
  const MemoryLocation meta = original_location(name_space, hex + ".meta.json");
  // An existing description is kept and not rewritten, because a new one would carry another
  // created_at and perhaps another content_type, while the record is immutable.
  const auto existing = KOVRA_TRY(read_memory_file(guard, meta, kMetaReadLimit));
  if (!existing) {
    const core::Json description = {
        {"byte_size", bytes.size()},
        {"content_hash", label},
        {"content_type", std::string(content_type)},
        {"created_at", unix_time_ms()},
        {"immutable", true},
        {"project_id", std::string(name_space)},
        {"schema_version", 1},
        {"storage_path", std::string(kOriginalFolder) + "/" + std::string(name_space) + "/" + blob},
    };
    KOVRA_TRY_VOID(write_memory_record(guard, meta, core::canonical(description), RecordKind::kImmutable));
  }
  return label;
}

std::expected<std::string, std::string> read_original(MemoryRoot& guard, std::string_view name_space,
                                                      std::string_view label) {
  // The label is turned into its hexadecimal part before it serves as a file name; a malformed
  // label fails here without a file being read.
  const std::string hex = KOVRA_TRY(content_hash_hex(label));
  auto bytes =
      KOVRA_TRY(read_memory_file(guard, original_location(name_space, hex + ".blob"), kBlobReadLimit));
  if (!bytes) return failure(kMsgOriginalMissing);
  // The hash is computed again from the bytes just read, so changed content yields an error and
  // not a different text.
  if (core::sha256_label(*bytes) != label) return failure(kMsgOriginalMismatch);
  return std::move(*bytes);
}

}  // namespace kovra::runtime::memory
