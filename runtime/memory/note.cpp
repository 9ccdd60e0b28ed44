/*
 * Writes a Note as JSON text in a fixed layout, reads such text back, and builds the equivalent
 * JSON value. Writing appends piece by piece to one string, so member order and spacing follow
 * from the order of the calls. Reading has two stages: a parser callback follows the nesting and
 * refuses repeated fields while the text is parsed, then the finished tree is checked field by
 * field and copied into typed records. Both stages rely on the same two field lists. A failure at
 * any depth gives up the whole note.
 */
#include "runtime/memory/note.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <set>
#include <utility>

namespace kovra::runtime::memory {

using core::Json;

namespace {

// The order is also the element order of the array form: to_note indexes by it and child_role
// expects the entries at index 3, so moving a name means changing both.
constexpr std::array<std::string_view, 4> kNoteFields = {"schema_version", "project_id", "input_turn",
                                                         "entries"};
// Positions matter here too: to_entry reads state as f[8] and applied_routes as f[9], for the
// object and array forms alike.
constexpr std::array<std::string_view, 10> kEntryFields = {
    "turn",        "intent_class",   "action",   "seed",  "input_hash",
    "output_hash", "reference_name", "issue_id", "state", "applied_routes"};

template <std::size_t N>
bool is_field(const std::array<std::string_view, N>& fields, std::string_view key) {
  for (std::string_view field : fields) {
    if (field == key) return true;
  }
  return false;
}

// ---- Writing -------------------------------------------------------------------------------------

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// Puts the comma in front of each member but the first, so the last one needs no special care when
// optional members are left out. The caller must append the value straight after.
void write_member(std::string& out, int level, std::string_view key, bool& first) {
  if (!first) out += ",\n";
  first = false;
  indent(out, level);
  core::append_json_string(out, key);
  out += ": ";
}

void write_number(std::string& out, std::uint64_t value) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars cannot run out of
  // room here.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Ends at the closing brace without comma or line feed, because encode_note puts the separators
// between entries.
void write_entry(std::string& out, const Entry& entry) {
  constexpr int kLevel = 3;  // an entry's members; its braces stand at level 2
  indent(out, 2);
  out += "{\n";
  bool first = true;
  auto text = [&](std::string_view key, const std::string& value) {
    write_member(out, kLevel, key, first);
    core::append_json_string(out, value);
  };
  write_member(out, kLevel, "turn", first);
  write_number(out, entry.turn);
  text("intent_class", entry.intent_class);
  text("action", entry.action);
  text("seed", entry.seed);
  text("input_hash", entry.input_hash);
  if (entry.output_hash) text("output_hash", *entry.output_hash);
  if (entry.reference_name) text("reference_name", *entry.reference_name);
  if (entry.issue_id) text("issue_id", *entry.issue_id);
  text("state", entry.state);
  write_member(out, kLevel, "applied_routes", first);
  // The key is written even for an empty list, because to_entry requires it.
  if (entry.applied_routes.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < entry.applied_routes.size(); ++i) {
      if (i != 0) out += ",\n";
      indent(out, kLevel + 1);
      core::append_json_string(out, entry.applied_routes[i]);
    }
    out += "\n";
    indent(out, kLevel);
    out += "]";
  }
  out += "\n";
  indent(out, 2);
  out += "}";
}

// ---- Reading -------------------------------------------------------------------------------------

// Where a container stands in the document: only the note's own members and an entry's members are
// checked for repeats; unknown values are skipped whatever they hold.
enum class Role { kNoteObject, kNoteArray, kEntries, kEntryObject, kOther };

// One open object or array; the reader stacks these with the innermost container last.
struct Frame {
  Role role = Role::kOther;
  bool object = false;
  std::size_t elements = 0;  // arrays: elements begun so far
  std::string key;           // objects: the member being read
  std::set<std::string> fields_seen;
};

// Thrown out of the parser callback at the first repeated field. It does not derive from
// Json::exception, so decode_note catches it separately.
struct Refused {};

// Repeats must be caught during parsing, because the finished Json object holds one value per key
// and no longer shows that there was a second. The stack has to start empty, so each parse needs
// its own reader.
class NoteReader {
 public:
  bool on_event(Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        // child_role looks at the parent on top of the stack, so it has to run before the new
        // frame is pushed.
        frames_.push_back(Frame{child_role(event == E::object_start), event == E::object_start, 0, {}, {}});
        break;
      case E::object_end:
      case E::array_end:
        frames_.pop_back();
        break;
      case E::key:
        on_key(parsed.get_ref<const std::string&>());
        break;
      case E::value:
        // Containers are counted in child_role instead, as they raise no value event. A scalar
        // that is the whole document has no frame to count in.
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().elements;
        break;
    }
    // Returning false would make the parser drop the value from the tree that to_note reads.
    return true;
  }

 private:
  Role child_role(bool object) {
    if (frames_.empty()) return object ? Role::kNoteObject : Role::kNoteArray;
    Frame& parent = frames_.back();
    std::size_t index = 0;
    // Takes the child's position, then counts it. In [1,"p",0,[...]] the three scalars have raised
    // elements to 3, so the inner array gets index 3 and becomes kEntries.
    if (!parent.object) index = parent.elements++;
    switch (parent.role) {
      case Role::kNoteObject:
        return !object && parent.key == "entries" ? Role::kEntries : Role::kOther;
      case Role::kNoteArray:
        return !object && index == 3 ? Role::kEntries : Role::kOther;
      case Role::kEntries:
        return object ? Role::kEntryObject : Role::kOther;
      default:
        return Role::kOther;
    }
  }

  void on_key(const std::string& key) {
    Frame& frame = frames_.back();
    // Kept for unknown keys as well, since child_role needs it when the member's value opens a
    // container.
    frame.key = key;
    const bool field = (frame.role == Role::kNoteObject && is_field(kNoteFields, key)) ||
                       (frame.role == Role::kEntryObject && is_field(kEntryFields, key));
    if (field && !frame.fields_seen.insert(key).second) throw Refused{};
  }

  std::vector<Frame> frames_;
};

// The parser stores a non-negative integer that fits 64 bits as unsigned. It makes -1 signed, and
// 3.0, 3e0 and 18446744073709551616 floating point, so this one type test refuses them all.
std::optional<std::uint64_t> whole_number(const Json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

std::optional<std::string> text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// Absent and null both mean "absent"; any other non-text fails.
bool optional_text(const Json* value, std::optional<std::string>& out) {
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// The field values of an object or array form, in declaration order (nullptr: absent).
template <std::size_t N>
std::optional<std::array<const Json*, N>> field_values(const Json& value,
                                                       const std::array<std::string_view, N>& fields) {
  // The pointers refer into `value`, which must outlive the result. A null array element yields a
  // pointer to a null Json, not nullptr.
  std::array<const Json*, N> out{};
  if (value.is_array()) {
    if (value.size() != N) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    auto found = value.find(std::string(fields[i]));
    out[i] = found == value.end() ? nullptr : &*found;
  }
  return out;
}

// Each entry's form is judged on its own, so an object note may hold array entries and the
// reverse.
std::optional<Entry> to_entry(const Json& value) {
  auto fields = field_values(value, kEntryFields);
  if (!fields) return std::nullopt;
  const auto& f = *fields;
  // Every field but output_hash (5), reference_name (6) and issue_id (7) is required.
  for (std::size_t i : {0, 1, 2, 3, 4, 8, 9}) {
    if (f[i] == nullptr) return std::nullopt;
  }
  Entry entry;
  auto turn = whole_number(*f[0]);
  auto intent_class = text(*f[1]);
  auto action = text(*f[2]);
  auto seed = text(*f[3]);
  auto input_hash = text(*f[4]);
  auto state = text(*f[8]);
  // The loop above has ruled out nullptr, but a JSON null in a required field still gets this far
  // and fails on its type.
  if (!turn || !intent_class || !action || !seed || !input_hash || !state || !f[9]->is_array())
    return std::nullopt;
  if (!optional_text(f[5], entry.output_hash) || !optional_text(f[6], entry.reference_name) ||
      !optional_text(f[7], entry.issue_id)) {
    return std::nullopt;
  }
  for (const Json& route : *f[9]) {
    auto seed_text = text(route);
    if (!seed_text) return std::nullopt;
    entry.applied_routes.push_back(std::move(*seed_text));
  }
  entry.turn = *turn;
  entry.intent_class = std::move(*intent_class);
  entry.action = std::move(*action);
  entry.seed = std::move(*seed);
  entry.input_hash = std::move(*input_hash);
  entry.state = std::move(*state);
  return entry;
}

std::optional<Note> to_note(const Json& value) {
  auto fields = field_values(value, kNoteFields);
  if (!fields) return std::nullopt;
  const auto& f = *fields;
  for (const Json* field : f) {
    if (field == nullptr) return std::nullopt;
  }
  auto schema_version = whole_number(*f[0]);
  auto project_id = text(*f[1]);
  auto input_turn = whole_number(*f[2]);
  // Compared at 64 bits before the narrowing cast, which would turn 4294967296 into 0.
  if (!schema_version || *schema_version > std::numeric_limits<std::uint32_t>::max() || !project_id ||
      !input_turn || !f[3]->is_array()) {
    return std::nullopt;
  }
  Note note;
  note.schema_version = static_cast<std::uint32_t>(*schema_version);
  note.project_id = std::move(*project_id);
  note.input_turn = *input_turn;
  for (const Json& item : *f[3]) {
    auto entry = to_entry(item);
    if (!entry) return std::nullopt;
    note.entries.push_back(std::move(*entry));
  }
  return note;
}

}  // namespace

std::string encode_note(const Note& note) {
  std::string out = "{\n";
  bool first = true;
  write_member(out, 1, "schema_version", first);
  write_number(out, note.schema_version);
  write_member(out, 1, "project_id", first);
  core::append_json_string(out, note.project_id);
  write_member(out, 1, "input_turn", first);
  write_number(out, note.input_turn);
  write_member(out, 1, "entries", first);
  if (note.entries.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < note.entries.size(); ++i) {
      if (i != 0) out += ",\n";
      write_entry(out, note.entries[i]);
    }
    out += "\n  ]";
  }
  out += "\n}";
  return out;
}

std::optional<Note> decode_note(std::string_view bytes) {
  // nlohmann skips a byte-order mark; a note file must not start with one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // nlohmann's reader takes a NUL byte for the end of the text and would accept whatever follows
  // it (a file's zero-filled tail included); a raw NUL never stands in a note.
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  NoteReader reader;
  Json parsed;
  try {
    // Comments and text after the first value are syntax errors, and with exceptions allowed these
    // arrive as Json::exception. A Refused thrown in the callback passes out through the parser.
    parsed = Json::parse(
        bytes.begin(), bytes.end(),
        [&reader](int /*depth*/, Json::parse_event_t event, Json& value) {
          return reader.on_event(event, value);
        },
        /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Refused&) {
    return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return to_note(parsed);
}

Json note_to_value(const Note& note) {
  Json entries = Json::array();
  for (const Entry& entry : note.entries) {
    // nlohmann makes an object of a list whose items are all pairs starting with a string.
    // Optional fields can only be added afterwards, once each is known to be present.
    Json item = {{"turn", entry.turn},
                 {"intent_class", entry.intent_class},
                 {"action", entry.action},
                 {"seed", entry.seed},
                 {"input_hash", entry.input_hash},
                 {"state", entry.state},
                 {"applied_routes", entry.applied_routes}};
    if (entry.output_hash) item["output_hash"] = *entry.output_hash;
    if (entry.reference_name) item["reference_name"] = *entry.reference_name;
    if (entry.issue_id) item["issue_id"] = *entry.issue_id;
    entries.push_back(std::move(item));
  }
  return Json{{"schema_version", note.schema_version},
              {"project_id", note.project_id},
              {"input_turn", note.input_turn},
              {"entries", std::move(entries)}};
}

}  // namespace kovra::runtime::memory
