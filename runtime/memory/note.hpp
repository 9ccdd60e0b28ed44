// The Short Note records: `Note` (a project's turn counter and remembered turns) and `Entry` (one
// remembered turn), their stored text, their JSON value and the reader that accepts exactly what the
// store may find in "note.json".
//
// The stored text is indented JSON in declaration order (two spaces per level, no line feed after the
// last "}"); absent optional fields are left out, never written as null. The reader takes the object
// form (members in any order, unknown keys skipped, a field twice refused) or the array form (every
// field in order), and refuses a byte-order mark, a wrong type, a fraction or exponent, a negative or
// too wide integer and anything after the note. Which values a note may hold is the Short Note's check
// (short_note.hpp), not this reader's.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kovra::runtime::memory {

struct Entry {
  std::uint64_t turn = 0;
  std::string intent_class;
  std::string action;
  std::string seed;
  std::string input_hash;
  std::optional<std::string> output_hash;
  std::optional<std::string> reference_name;
  std::optional<std::string> issue_id;
  std::string state;
  std::vector<std::string> applied_routes;
  bool operator==(const Entry&) const = default;
};

struct Note {
  std::uint32_t schema_version = 1;
  std::string project_id;
  std::uint64_t input_turn = 0;
  std::vector<Entry> entries;
  bool operator==(const Note&) const = default;
};

// The stored text of "note.json".
std::string encode_note(const Note& note);

// The note in `bytes`, or nothing when they are not one (the caller says why in its own words).
std::optional<Note> decode_note(std::string_view bytes);

// The note as a JSON object (members in byte order, absent optional fields left out).
core::Json note_to_value(const Note& note);

}  // namespace kovra::runtime::memory
