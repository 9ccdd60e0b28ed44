/*
 * Reads the Short Note under the store lock and joins it with the original input texts its entries
 * name by hash. Each function keeps its guard until it returns, so the note and the originals
 * belong to one state of the store. The first step that fails ends the call with its own error.
 */
#include "runtime/memory/turn_context.hpp"

#include "core/result.hpp"
#include "runtime/memory/short_note.hpp"

namespace kovra::runtime::memory {

using core::Json;

std::expected<std::optional<Json>, std::string> read_latest_input(const std::filesystem::path& root,
                                                                  std::string_view name_space,
                                                                  const core::CancellationToken& cancel) {
  MemoryRoot guard = KOVRA_TRY(lock_memory_root(root, cancel));
  const Note note = KOVRA_TRY(read_short_note(guard, name_space));
  if (note.entries.empty()) return std::optional<Json>();
  const Entry& last = note.entries.back();
  std::string input = KOVRA_TRY(read_original(guard, name_space, last.input_hash));
  return std::optional<Json>(Json{{"input", std::move(input)}, {"turn", last.turn}});
}

std::expected<std::string, std::string> short_note_context(const std::filesystem::path& root,
                                                           std::string_view name_space,
                                                           const core::CancellationToken& cancel) {
  MemoryRoot guard = KOVRA_TRY(lock_memory_root(root, cancel));
  const Note note = KOVRA_TRY(read_short_note(guard, name_space));
  Json originals = Json::array();
  // One unreadable original leaves the function, so a finished list has exactly one item per
  // entry, in the same order.
  for (const Entry& entry : note.entries) {
    std::string input = KOVRA_TRY(read_original(guard, name_space, entry.input_hash));
    originals.push_back(Json{{"input", std::move(input)}, {"turn", entry.turn}});
  }
  Json context = note_to_value(note);
  context["originals"] = std::move(originals);
  std::string text = core::canonical(context);
  // Measured after escaping: a line feed in an input counts as two bytes.
  if (text.size() > kContextMaxBytes) return std::unexpected(std::string(kMsgContextTooLarge));
  return text;
}

}  // namespace kovra::runtime::memory
