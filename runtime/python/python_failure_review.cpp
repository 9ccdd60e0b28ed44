/*
 * Turns the captured output of a failed Python run into one JSON review. The project scan gives a
 * path-to-hash map, a reader walks the output line by line and keeps the frames whose path is in
 * that map, and an exception line that follows such frames becomes a diagnostic. The files of
 * those frames are then joined by the modules they import, and the first eight paths are read for
 * excerpts and configuration lines. The import step has to come before that cut, because an
 * imported module can sort ahead of a traceback file and take its place. An error from the scan or
 * a file read ends the review without a result.
 */
#include "runtime/python/python_failure_review.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/utf8.hpp"
#include "runtime/python/python_units.hpp"
#include "runtime/scan/standard_languages.hpp"
#include "runtime/scan/white_space.hpp"
#include "runtime/text/matches.hpp"
#include "runtime/text/pattern_options.hpp"

namespace kovra::runtime {
namespace {

using core::Json;

constexpr std::string_view kPythonReviewBoundary =
    "Read-only traceback and current source/hash observations. No new edit permission, dependency "
    "installation, test execution or successful repair. Assertions and project source must not be "
    "changed without a separate authorized repair.";
constexpr std::string_view kReadOnly = "READ_ONLY";

// The caps on diagnostics, imports, source context and configuration evidence count over the whole
// review. kMaxFrames counts within one traceback and kMaxEnclosing within one excerpt.
constexpr std::size_t kMaxPythonDiagnostics = 16;
constexpr std::size_t kMaxFrames = 12;
constexpr std::size_t kMaxContextFiles = 8;
constexpr std::size_t kMaxRelatedImports = 8;
constexpr std::size_t kMaxSourceContext = 12;
constexpr std::size_t kMaxConfigurationEvidence = 12;
constexpr std::size_t kMaxEnclosing = 3;
// These limits go to first_chars, so a cut message can be longer in bytes than 400 when it holds
// multi-byte characters.
constexpr std::size_t kMessageChars = 400;
constexpr std::size_t kExcerptChars = 650;
constexpr std::size_t kConfigurationLineChars = 180;

// Plain, case-sensitive substrings, looked for anywhere in a line, so a comment that mentions one
// of them counts too.
constexpr std::string_view kConfigurationMarks[] = {"app.config[", "UPLOAD_FOLDER", "THUMBNAIL_FOLDER",
                                                    "DATA_FILE"};

struct PythonPatterns {
  // The ", in ..." part is optional because Python prints the location of a SyntaxError without a
  // function name.
  RE2 frame{R"re(^\s*File "([^"]+)", line ([0-9]+)(?:, in (.*))?$)re", pattern_options()};
  // The colon and the text are optional, so a bare "AssertionError" matches with an empty message.
  // The name has to start the line, which leaves out indented source lines that mention an
  // exception.
  RE2 exception{
      R"(^(NameError|ModuleNotFoundError|ImportError|AssertionError|TypeError|ValueError|FileNotFoundError|)"
      R"(PermissionError|RuntimeError|AttributeError|KeyError|OSError|SyntaxError):?\s*(.*)$)",
      pattern_options()};
  RE2 undefined_name{R"(name '([A-Za-z_][A-Za-z0-9_]*)' is not defined)", pattern_options()};
  // (?m) lets ^ match at the start of each line of the file and not just at its beginning.
  // Indented imports and relative ones such as "from .user import" do not match.
  RE2 module_import{R"((?m)^from\s+([A-Za-z_][A-Za-z0-9_.]*)\s+import\s+)", pattern_options()};
};

// The patterns are compiled on the first call and shared afterwards; initialization of a local
// static is thread-safe. Building them for each output line would repeat costly work.
const PythonPatterns& python_patterns() {
  static const PythonPatterns kPatterns;
  return kPatterns;
}

re2::StringPiece piece(std::string_view text) { return {text.data(), text.size()}; }
std::string_view view(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// Lines end at "\n", a "\r" before it dropped; a last line without "\n" counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the given text, which has to outlive them. "a\r\n\nb\r" gives "a", "" and
  // "b\r": the blank line is kept, so that line numbers stay right, and the last "\r" stays
  // because no "\n" follows it.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool terminated = end != std::string_view::npos;
    if (!terminated) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = terminated ? end + 1 : end;
  }
  return lines;
}

// 0 when the digits do not fit.
std::uint64_t line_number(std::string_view digits) {
  // A number too large for 64 bits makes from_chars report an error and gives 0. Real line numbers
  // start at 1, so add_source_context can skip the 0 while the frame itself stays in the
  // diagnostic.
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc{} && end == digits.data() + digits.size() ? value : 0;
}

// The names the exception pattern accepts but that are not listed here, such as KeyError or
// OSError, get the runtime code. python_failure_guidance compares the same strings, so a code has
// to be changed in both places.
std::string_view code_for(std::string_view exception) {
  if (exception == "NameError") return "PYTHON_NAME_UNRESOLVED";
  if (exception == "ImportError" || exception == "ModuleNotFoundError") return "PYTHON_IMPORT_FAILED";
  if (exception == "AssertionError") return "PYTHON_TEST_ASSERTION_FAILED";
  return "PYTHON_RUNTIME_EXCEPTION";
}

using ScannedFiles = std::unordered_map<std::string, std::string>;  // path → content hash

// What the traceback reading leaves: the diagnostics in output order and the files their frames
// point into, in byte order.
struct Tracebacks {
  std::vector<Json> diagnostics;
  std::set<std::string> context_files;
};

// Holds the frames of the current traceback while the lines come in, so lines have to be fed in
// output order. An exception line does not clear the frames: a second exception before the next
// header is reported with the same ones. The scanned map is kept by reference and must outlive the
// reader.
class TracebackReader {
 public:
  // root_text has to end in "/". Without it the root "/work/app" would also be cut from
  // "/work/app2/x.py", and the paths left over would start with a slash and miss the map.
  TracebackReader(const ScannedFiles& scanned, std::string root_text)
      : scanned_(scanned), root_text_(std::move(root_text)) {}

  void read_line(std::string_view line) {
    // Without this reset, an exception whose own traceback has no project frame would be blamed on
    // the frames of the traceback before it.
    if (line.starts_with("Traceback (")) frames_.clear();
    read_frame(line);
    read_exception(line);
  }

  // Moves the findings out, so it belongs after the last read_line.
  Tracebacks take() { return std::move(found_); }

 private:
  void read_frame(std::string_view line) {
    re2::StringPiece file, digits, function;
    if (!RE2::PartialMatch(piece(line), python_patterns().frame, &file, &digits, &function)) return;
    std::string path = normalize_review_path(view(file));
    // With the root "/p/", "/p/app.py" becomes "app.py". A path that does not start with the root
    // stays as it is, so a relative "app.py" in the output can still be found.
    if (path.size() > root_text_.size() && path.starts_with(root_text_)) path.erase(0, root_text_.size());
    if (path.size() < 3 || !path.ends_with(".py")) return;
    // Presence in the scan decides whether a frame belongs to the project. Library frames miss
    // here and are dropped.
    auto hit = scanned_.find(path);
    // Once twelve frames are held, later ones are dropped. Python prints the outermost call first,
    // so in a deep traceback the innermost project frames are the ones left out.
    if (hit == scanned_.end() || frames_.size() >= kMaxFrames) return;
    // A function group that took no part in the match has no data at all.
    const Json name = function.data() == nullptr ? Json(nullptr) : Json(std::string(view(function)));
    frames_.push_back(Json{{"content_hash", hit->second},
                           {"function", name},
                           {"line", line_number(view(digits))},
                           {"path", path}});
  }

  void read_exception(std::string_view line) {
    // An exception with no project frame before it gives no diagnostic, and back() below needs at
    // least one frame.
    if (frames_.empty()) return;
    re2::StringPiece exception, rest;
    if (!RE2::PartialMatch(piece(line), python_patterns().exception, &exception, &rest)) return;
    // Cut before the key is built, so two messages that differ only past the limit count as the
    // same exception.
    const std::string message(first_chars(view(rest), kMessageChars));
    const Json& last = frames_.back();
    // Two exceptions are the same if the last kept frame, the type and the message agree, for
    // example "app.py":5:NameError:name 'foo' is not defined. Earlier frames play no part, so one
    // fault reached by two call paths is reported once.
    std::string key =
        last["path"].dump() + ":" + last["line"].dump() + ":" + std::string(view(exception)) + ":" + message;
    const bool fresh = seen_.insert(std::move(key)).second;
    if (!fresh || found_.diagnostics.size() >= kMaxPythonDiagnostics) return;
    re2::StringPiece identifier;
    // Tried on the message whatever the exception type is, so the wording alone decides whether an
    // identifier is given.
    const bool named = RE2::PartialMatch(piece(message), python_patterns().undefined_name, &identifier);
    // Done after the returns above, so repeated or surplus exceptions add no context files.
    for (const Json& frame : frames_) found_.context_files.insert(frame["path"].get<std::string>());
    // The frames are copied, not moved, because a later exception line of this traceback may need
    // them again.
    found_.diagnostics.push_back(Json{{"code", code_for(view(exception))},
                                      {"exception", std::string(view(exception))},
                                      {"frames", frames_},
                                      {"identifier", named ? Json(std::string(view(identifier))) : Json()},
                                      {"message", message},
                                      {"source_in_snapshot", true}});
  }

  const ScannedFiles& scanned_;
  std::string root_text_;
  Json frames_ = Json::array();
  // Not cleared by a new traceback, so repeats are recognized across the whole output.
  std::set<std::string> seen_;
  Tracebacks found_;
};

// Returns copies in the byte order of the set. related_imports adds to the set while it walks this
// list, and the copy keeps the new modules out of that walk.
std::vector<std::string> first_paths(const std::set<std::string>& paths, std::size_t count) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    if (out.size() == count) break;
    out.push_back(path);
  }
  return out;
}

// The direct "from x.y import" modules of the first context files that are project files; the
// modules found join the context files but are not searched themselves.
std::expected<Json, std::string> related_imports(const ProjectSpace& project, const ScannedFiles& scanned,
                                                 std::set<std::string>& context_files) {
  Json related = Json::array();
  for (const std::string& path : first_paths(context_files, kMaxContextFiles)) {
    auto file = preview_file(project, project.id, path);
    if (!file) return std::unexpected(file.error());
    for_each_match(file->content, python_patterns().module_import, [&](std::span<const std::string_view> module) {
      // "models.user" becomes "models/user.py". A package's __init__.py is not tried.
      std::string module_path(module[0]);
      std::ranges::replace(module_path, '.', '/');
      module_path += ".py";
      // Modules outside the scan, such as those of the standard library, are passed over. Once the
      // list is full, further modules do not join the context files either, so both stay in step.
      if (!scanned.contains(module_path) || related.size() >= kMaxRelatedImports) return true;
      context_files.insert(module_path);
      related.push_back(Json{
          {"from", path}, {"kind", "DIRECT_MODULE_IMPORT"}, {"permission", kReadOnly}, {"to", module_path}});
      return true;
    });
  }
  return related;
}

// Both ends are included, and last has to be a valid index.
std::string joined(const std::vector<std::string_view>& lines, std::size_t first, std::size_t last) {
  std::string out;
  for (std::size_t i = first; i <= last; ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

// The context records of one read file.
struct ContextRecords {
  Json source_context = Json::array();
  Json configuration_evidence = Json::array();
};

// Adds a record for each diagnostic frame that points into this file, so a line named by two
// diagnostics gets two records.
void add_source_context(const ProjectFile& file, const std::vector<std::string_view>& lines,
                        const std::vector<Json>& diagnostics, Json& records) {
  std::vector<SourceUnit> units;
  // The file is parsed at the first usable frame and at most once. A separate flag is needed
  // because an empty unit list can also be a finished result.
  bool parsed = false;
  for (const Json& diagnostic : diagnostics) {
    for (const Json& frame : diagnostic["frames"]) {
      // The array already holds the records of earlier files, so those can use up the room for
      // this one.
      if (records.size() >= kMaxSourceContext) return;
      if (frame["path"] != file.path) continue;
      const std::uint64_t line = frame["line"].get<std::uint64_t>();
      // Drops the 0 of an unreadable number and lines past the end of the file. The index
      // arithmetic below relies on this check.
      if (line < 1 || line > lines.size()) continue;
      const std::size_t index = line - 1;
      const std::string excerpt =
          joined(lines, index >= 2 ? index - 2 : 0, std::min(index + 2, lines.size() - 1));
      std::uint64_t offset = 0;
      for (std::size_t i = 0; i < index; ++i) offset += lines[i].size() + 1;
      if (!parsed) {
        units = language_units("python", file.content);
        parsed = true;
      }
      records.push_back(Json{{"content_hash", file.content_hash},
                             {"enclosing", python_units_at(units, offset, kMaxEnclosing)},
                             {"excerpt", std::string(first_chars(excerpt, kExcerptChars))},
                             {"line", line},
                             {"path", file.path},
                             {"permission", kReadOnly}});
    }
  }
}

// Works without regard to the diagnostics, so imported modules without a frame are searched too. A
// line that holds several marks gives one record.
void add_configuration_evidence(const ProjectFile& file, const std::vector<std::string_view>& lines,
                                Json& records) {
  for (std::size_t i = 0; i < lines.size() && records.size() < kMaxConfigurationEvidence; ++i) {
    const bool marked = std::ranges::any_of(kConfigurationMarks, [&](std::string_view mark) {
      return lines[i].find(mark) != std::string_view::npos;
    });
    if (!marked) continue;
    records.push_back(Json{{"content_hash", file.content_hash},
                           {"excerpt", std::string(first_chars(lines[i], kConfigurationLineChars))},
                           {"line", i + 1},
                           {"path", file.path},
                           {"permission", kReadOnly}});
  }
}

}  // namespace

std::string normalize_review_path(std::string_view text) {
  std::string path(text);
  // Has to come before the prefix is stripped: "\\?\C:\a" first becomes "//?/C:/a", and that form
  // is what the loop below looks for.
  std::ranges::replace(path, '\\', '/');
  std::string_view rest = path;
  while (rest.starts_with("//?/")) rest.remove_prefix(4);
  return std::string(rest);
}

std::string_view python_failure_guidance(std::string_view code) {
  if (code == "PYTHON_NAME_UNRESOLVED") {
    return "Inspect the exact declaration/import and enclosing source. unittest is Python standard library; "
           "an "
           "unbound name does not justify installing a dependency.";
  }
  if (code == "PYTHON_IMPORT_FAILED") {
    return "Distinguish a failed import from exceptions while importing a project module. Check the complete "
           "traceback and current interpreter/requirements before installing anything.";
  }
  if (code == "PYTHON_TEST_ASSERTION_FAILED") {
    return "Inspect the test's setup, expected value and the handler/configuration it actually uses. Do not "
           "change assertions, invent passing tests or silently patch project state.";
  }
  return "Inspect the actual project frame and related direct imports; source was not executed during this "
         "review.";
}

std::expected<std::optional<Json>, std::string> review_python_failure(const ProjectSpace& project,
                                                                      std::string_view output,
                                                                      bool output_truncated) {
  auto scan = scan_project_space(project);
  if (!scan) return std::unexpected(scan.error());
  ScannedFiles scanned;
  for (const FileHash& file : scan->manifest) scanned.emplace(file.path, file.content_hash);

  // The capture is valid UTF-8; anything else is read as the runner would have decoded it.
  const std::string decoded = core::is_valid_utf8(output) ? std::string() : core::utf8_decode_lossy(output);
  // An empty decoded string means the output is used without a copy. The lines read below are
  // views into one of the two, so decoded has to stay alive until the reading is done.
  const std::string_view text = decoded.empty() ? output : std::string_view(decoded);

  // The root goes through the same normalization as the traceback paths; otherwise the prefix test
  // would compare different spellings.
  TracebackReader reader(scanned, normalize_review_path(project.canonical_root) + "/");
  for (std::string_view line : split_lines(text)) reader.read_line(line);
  Tracebacks found = reader.take();
  // An empty optional is a success without findings, returned before project files are read.
  if (found.diagnostics.empty()) return std::nullopt;

  auto related = related_imports(project, scanned, found.context_files);
  if (!related) return std::unexpected(related.error());

  // The map sorts the groups by code. try_emplace leaves an existing group alone, so three
  // NameErrors give one group.
  std::map<std::string, Json> groups;
  for (const Json& diagnostic : found.diagnostics) {
    const std::string code = diagnostic["code"];
    groups.try_emplace(code, Json{{"code", code}, {"guidance", python_failure_guidance(code)}});
  }
  Json root_cause_groups = Json::array();
  for (auto& [code, group] : groups) root_cause_groups.push_back(std::move(group));

  const std::vector<std::string> context_paths = first_paths(found.context_files, kMaxContextFiles);
  Json source_hashes = Json::array();
  // One object for the whole loop: both arrays grow from file to file, which makes their caps hold
  // for the review.
  ContextRecords records;
  for (const std::string& path : context_paths) {
    auto file = preview_file(project, project.id, path);
    if (!file) return std::unexpected(file.error());
    // This hash comes from the read just made, while the frames carry the one from the scan.
    source_hashes.push_back(Json{{"content_hash", file->content_hash}, {"path", path}});
    // The lines are views into file->content and are valid for this round of the loop.
    const std::vector<std::string_view> lines = split_lines(file->content);
    add_source_context(*file, lines, found.diagnostics, records.source_context);
    add_configuration_evidence(*file, lines, records.configuration_evidence);
  }

  // The diagnostics can be moved out here because the groups and the source context, which read
  // them, are finished.
  return Json{{"authority", kPythonFailureReviewAuthority},
              {"boundary", kPythonReviewBoundary},
              {"configuration_evidence", std::move(records.configuration_evidence)},
              {"diagnostics", std::move(found.diagnostics)},
              {"output_truncated", output_truncated},
              {"provider_attempts", 0},
              {"related_imports", std::move(*related)},
              {"repair_context_files", context_paths},
              {"root_cause_groups", std::move(root_cause_groups)},
              {"source_context", std::move(records.source_context)},
              {"source_hashes", std::move(source_hashes)}};
}

}  // namespace kovra::runtime
