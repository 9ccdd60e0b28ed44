// The Short Note of a project (ShortNote/<project>/note.json: the input-turn counter and the
// remembered turns) and the originals behind its hashes (Original/<project>/<hex>.blob, immutable, with
// a <hex>.meta.json description beside each).
//
// A note is checked on every read and before every write; a damaged one is refused and left exactly
// as it is (the messages ending in "เก็บไฟล์เดิมไว้"). An original is read back only when its bytes still
// hash to its name.
//
// `advance_input_turn` and `read_input_turn` take the store lock themselves; the other operations run
// under the caller's guard. All of them block on the disk (run them in the calling task).
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/memory/note.hpp"
#include "runtime/memory/store.hpp"

namespace kovra::core {
class CancellationToken;
}

namespace kovra::runtime::memory {

inline constexpr std::string_view kMsgNoteJson = "Short Note JSON เสีย เก็บไฟล์เดิมไว้";
inline constexpr std::string_view kMsgNoteSchema = "Short Note schema/project ไม่ตรง เก็บไฟล์เดิมไว้";
inline constexpr std::string_view kMsgNoteEntry = "Short Note entry ไม่ถูกต้อง เก็บไฟล์เดิมไว้";
inline constexpr std::string_view kMsgNoteEncode = "Short Note encode ไม่สำเร็จ";
inline constexpr std::string_view kMsgOriginalMissing = "Original หาย ไม่ทิ้งบริบทเงียบ ๆ";
inline constexpr std::string_view kMsgOriginalMismatch = "Original hash ไม่ตรง เก็บไฟล์เดิมไว้";
inline constexpr std::string_view kMsgInputTurnTaken =
    "เลขเทิร์นนี้ถูกใช้โดยข้อความอื่นของโปรเจกต์เดียวกันระหว่างรอคำตอบ ยังไม่ได้บันทึกเทิร์นนี้ กรุณาส่งข้อความใหม่";

inline constexpr std::string_view kShortNoteFolder = "ShortNote";
inline constexpr std::string_view kShortNoteFile = "note.json";
inline constexpr std::string_view kOriginalFolder = "Original";
inline constexpr std::size_t kNoteReadLimit = 8'000'000;
inline constexpr std::size_t kBlobReadLimit = 8'000'000;
inline constexpr std::size_t kMetaReadLimit = 4'096;
// The counter stays below 2^53 so that every JSON reader sees it exactly.
inline constexpr std::uint64_t kInputTurnLimit = 9'007'199'254'740'992;

// Content types of originals.
inline constexpr std::string_view kContentText = "TEXT";
inline constexpr std::string_view kContentRust = "RUST";

// The note of `name_space`, checked; an empty note (input turn 0) when the project has none yet.
std::expected<Note, std::string> read_short_note(MemoryRoot& guard, std::string_view name_space);

// The rules a stored note must meet: schema 1, this project, a counter below 2^53, and entries with
// distinct turns within the counter, known classes and states, bounded texts and valid hash labels.
std::expected<void, std::string> check_short_note(const Note& note, std::string_view name_space);

// Checks the note and replaces the note of its own project_id whole.
std::expected<void, std::string> write_short_note(MemoryRoot& guard, const Note& note);

// Raises the project's input-turn counter by one under the store lock and returns the new value (1 for
// a project without a note, which this creates). The chat turn calls it when it posts the intent
// analysis and sends the number as "input_turn".
std::expected<std::uint64_t, std::string> advance_input_turn(const std::filesystem::path& root,
                                                             std::string_view name_space,
                                                             const core::CancellationToken& cancel);

// Raises the project's input-turn counter to `turn` under the store lock, only when it stands at
// turn - 1: a turn that was told its number before it was admitted keeps exactly that number. When
// another turn took it meanwhile nothing changes and the answer is kMsgInputTurnTaken.
std::expected<void, std::string> claim_input_turn(const std::filesystem::path& root,
                                                  std::string_view name_space, std::uint64_t turn,
                                                  const core::CancellationToken& cancel);

// The project's current input-turn counter (0 without a note), read under the store lock; never
// changes it.
std::expected<std::uint64_t, std::string> read_input_turn(const std::filesystem::path& root,
                                                          std::string_view name_space,
                                                          const core::CancellationToken& cancel);

// Stores `bytes` as an original of the project and returns its content hash label. The same bytes
// again are the same file; the description written with the first copy is kept.
std::expected<std::string, std::string> write_original(MemoryRoot& guard, std::string_view name_space,
                                                       std::string_view bytes, std::string_view content_type);

// The text of the original named by `label`; a missing blob or one whose bytes no longer hash to it
// fails (the caller must stop rather than go on without the text).
std::expected<std::string, std::string> read_original(MemoryRoot& guard, std::string_view name_space,
                                                      std::string_view label);

}  // namespace kovra::runtime::memory
