#include "runtime/runs/failure_reading.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <set>

#include "core/result.hpp"
#include "runtime/kinds/held_sources.hpp"
#include "runtime/kinds/jar_classes.hpp"
#include "runtime/runs/jar_failures.hpp"
#include "runtime/runs/java_libraries.hpp"
#include "runtime/runs/output_lines.hpp"
#include "runtime/runs/unrun_tests.hpp"
#include "runtime/runs/wanted_arguments.hpp"
#include "runtime/scan/unsent_sources.hpp"
#include "runtime/text/pattern_options.hpp"

namespace kovra::runtime::runs {
namespace {

using core::Json;

// At most this many entries of each list member: the first ones are what the panel names.
constexpr std::size_t kMaxReadEntries = 8;

struct ReadingPatterns {
  // g++, clang++ and javac: "path:line: error:" with an optional column; "fatal error:" too.
  RE2 compiler{R"re(^(.+?):[0-9]+:(?:[0-9]+:)? (?:fatal )?error:)re", pattern_options()};
  RE2 typescript{R"re(^(.+?)\([0-9]+,[0-9]+\): error TS[0-9]+:)re", pattern_options()};
  RE2 rust_error{R"re(^error(?:\[E[0-9]+\])?:)re", pattern_options()};
  RE2 rust_other{R"re(^(?:warning|note|help)(?:\[[A-Za-z0-9_]+\])?:)re", pattern_options()};
  RE2 rust_place{R"re(^\s*--> (.+?):[0-9]+:[0-9]+\s*$)re", pattern_options()};
  RE2 python_frame{R"re(File "([^"]+)", line [0-9]+)re", pattern_options()};
  RE2 python_undecodable{R"re(Non-UTF-8 code starting with .* in file (.+?) on line [0-9]+)re",
                         pattern_options()};
  RE2 missing_module{R"re(No module named '([A-Za-z_][A-Za-z0-9_]*)(?:\.[A-Za-z0-9_.]*)?')re",
                     pattern_options()};
};

const ReadingPatterns& patterns() {
  static const ReadingPatterns kPatterns;
  return kPatterns;
}

re2::StringPiece piece(std::string_view text) { return {text.data(), text.size()}; }
std::string_view view(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// The text without terminal colour sequences (ESC "[" … final byte), which a tool may print even
// into a pipe when told to.
std::string without_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

// `written` as a path inside the project: below `root` when absolute, from the root when relative;
// "." parts dropped and ".." taken back. Nothing for a path that leaves the project or names none.
std::optional<std::string> project_relative(std::string_view written, std::string_view root) {
  std::string_view rest = written;
  if (rest.starts_with('/')) {
    if (root.empty() || !rest.starts_with(root) || rest.substr(root.size(), 1) != "/") return std::nullopt;
    rest.remove_prefix(root.size() + 1);
  }
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  std::string path;
  for (std::string_view part : parts) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return path;
}

// Collects places in the order first met, each once.
class Places {
 public:
  explicit Places(std::string_view root) : root_(root) {}

  // Notes `written` when it is a place inside the project.
  void add(std::string_view written) {
    auto path = project_relative(written, root_);
    if (path && seen_.insert(*path).second) found_.push_back(std::move(*path));
  }
  // A frame of code Python made itself ("<string>", "<frozen importlib._bootstrap>") is no file.
  bool inside(std::string_view written) const {
    return !written.starts_with('<') && project_relative(written, root_).has_value();
  }
  std::vector<std::string> take() { return std::move(found_); }

 private:
  std::string_view root_;
  std::set<std::string> seen_;
  std::vector<std::string> found_;
};

bool indented(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

// Whether `path` is the unsent entry's own path or lies in the unsent folder.
bool lies_in(std::string_view path, const UnsentSource& source) {
  const std::string_view entry = source.file.path;
  if (path == entry) return true;
  return source.folder && path.size() > entry.size() && path.starts_with(entry) && path[entry.size()] == '/';
}

// The paths the project holds for Python: the catalogue's, and the Python sources it cannot hold.
std::vector<std::string> python_paths(const ProjectSpace& project, const CatalogSnapshot& scan) {
  std::vector<std::string> paths;
  for (const FileHash& file : scan.manifest) paths.push_back(file.path);
  // A source the walk cannot list is simply not counted here: the reading only adds to what is said.
  if (auto held = uncatalogued_sources(project, scan)) {
    for (const HeldSource& source : *held) paths.push_back(source.path);
  }
  return paths;
}

// The paths of the project's Java sources: the catalogue's, and the Java sources it cannot hold.
std::vector<std::string> java_source_paths(const ProjectSpace& project, const CatalogSnapshot& scan) {
  std::vector<std::string> paths;
  for (const FileHash& file : scan.manifest)
    if (file.path.ends_with(".java")) paths.push_back(file.path);
  if (auto held = uncatalogued_sources(project, scan)) {
    for (const HeldSource& source : *held)
      if (source.path.ends_with(".java")) paths.push_back(source.path);
  }
  return paths;
}

// The simple names of the project's Java classes, as its sources are named ("src/app/Stock.java" gives
// "Stock").
std::set<std::string> own_java_classes(const ProjectSpace& project, const CatalogSnapshot& scan) {
  std::set<std::string> classes;
  for (const std::string& path : java_source_paths(project, scan)) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    classes.emplace(name.substr(0, name.size() - 5));
  }
  return classes;
}

// The text of the catalogued Java source of the class `binary` ("app.Main") that a stack frame places
// in `file` ("Main.java"): the source at "<package folders>/<file>" below any folder, the first in
// scan order.
std::optional<std::string> java_source_text(const ProjectSpace& project, const CatalogSnapshot& scan,
                                            std::string_view binary, std::string_view file) {
  const std::size_t dot = binary.rfind('.');
  std::string tail = dot == std::string_view::npos ? std::string() : std::string(binary.substr(0, dot)) + "/";
  std::ranges::replace(tail, '.', '/');
  tail += file;
  for (const FileHash& source : scan.manifest) {
    if (source.path != tail && !source.path.ends_with("/" + tail)) continue;
    auto read = preview_file(project, project.id, source.path);
    return read ? std::optional<std::string>(std::move(read->content)) : std::nullopt;
  }
  return std::nullopt;
}

// "src/<module>" (a package folder holding a .py file) or "src/<module>.py" when the project keeps
// the module there and not in its root; nothing otherwise.
std::optional<std::string> package_under_src(const std::vector<std::string>& paths,
                                             const std::string& module) {
  const std::string folder = "src/" + module + "/";
  const std::string file = "src/" + module + ".py";
  std::optional<std::string> found;
  for (const std::string& path : paths) {
    // Importable from the root already: the failure has another cause.
    if (path == module + ".py" || path.starts_with(module + "/")) return std::nullopt;
    if (path == file) found = "src/" + module + ".py";
    if (!found && path.starts_with(folder) && path.ends_with(".py")) found = "src/" + module;
  }
  return found;
}

}  // namespace

std::vector<std::string> error_places(std::string_view output, std::string_view root) {
  const std::string text = without_escapes(output);
  const ReadingPatterns& p = patterns();
  Places places(root);
  bool rust_error = false;
  // The innermost frame of the traceback being read that lies in the project.
  std::optional<std::string> frame;
  for (std::string_view line : output_lines(text)) {
    re2::StringPiece path;
    if (RE2::PartialMatch(piece(line), p.compiler, &path) ||
        RE2::PartialMatch(piece(line), p.typescript, &path)) {
      places.add(view(path));
    }
    if (RE2::PartialMatch(piece(line), p.rust_error)) rust_error = true;
    if (RE2::PartialMatch(piece(line), p.rust_other)) rust_error = false;
    if (rust_error && RE2::PartialMatch(piece(line), p.rust_place, &path)) places.add(view(path));
    if (RE2::PartialMatch(piece(line), p.python_undecodable, &path)) places.add(view(path));

    // A traceback's frames are indented; the first line that is not (the exception, or a frame
    // Python prints inside its message, as py_compile does) ends it at its innermost project frame.
    const bool framed = RE2::PartialMatch(piece(line), p.python_frame, &path);
    if (framed && places.inside(view(path))) frame = std::string(view(path));
    if (line.starts_with("Traceback (")) continue;
    if (!line.empty() && !indented(line) && frame) {
      places.add(*frame);
      frame.reset();
    }
  }
  if (frame) places.add(*frame);
  return places.take();
}

std::vector<std::string> missing_python_modules(std::string_view output) {
  std::vector<std::string> modules;
  std::set<std::string, std::less<>> seen;
  re2::StringPiece input = piece(output);
  re2::StringPiece name;
  while (RE2::FindAndConsume(&input, patterns().missing_module, &name)) {
    if (seen.insert(std::string(view(name))).second) modules.emplace_back(view(name));
  }
  return modules;
}

Json without_failure_reading(Json record) {
  if (!record.is_object()) return record;
  for (std::string_view member : kFailureReadingMembers) record.erase(std::string(member));
  return record;
}

std::expected<Json, std::string> read_failure(const ProjectSpace& project, const FailureCapture& capture,
                                              std::optional<FailedStep> step) {
  Json reading = Json::object();
  // What the step printed last is its last word only where the capture holds all of it.
  if (capture.truncated) step.reset();
  const bool unargued_run = step && step->action == process::Action::Run && step->without_arguments;
  const bool test = step && step->action == process::Action::Test;
  const std::vector<std::string> places = error_places(capture.text, project.root);
  const std::vector<std::string> modules = missing_python_modules(capture.text);
  const std::vector<MissingJavaName> java_names = missing_java_names(capture.text);
  if (places.empty() && modules.empty() && java_names.empty() && !unargued_run && !test) return reading;
  const CatalogSnapshot scan = KOVRA_TRY(scan_project_space(project));

  if (unargued_run) {
    const JavaSourceReader java_source = [&](std::string_view binary, std::string_view file) {
      return java_source_text(project, scan, binary, file);
    };
    if (auto sign = wanted_arguments_sign(without_escapes(step->output), java_source))
      reading[std::string(kArgumentsWanted)] = {{"sign", std::move(*sign)}};
  }

  Json unsent = Json::array();
  const std::vector<UnsentSource> sources =
      places.empty() ? std::vector<UnsentSource>() : unsent_sources(project, scan);
  for (const std::string& path : places) {
    const auto source =
        std::ranges::find_if(sources, [&](const UnsentSource& s) { return lies_in(path, s); });
    if (source == sources.end() || unsent.size() >= kMaxReadEntries) continue;
    unsent.push_back({{"path", path}, {"reason", source->why}});
  }
  if (!unsent.empty()) reading[std::string(kUnsentErrorSources)] = std::move(unsent);

  if (!java_names.empty()) {
    if (const std::vector<std::string> jars = jar_paths(scan); !jars.empty()) {
      Json from_jars =
          names_from_jars(project, jars, java_names, own_java_classes(project, scan), kMaxReadEntries);
      if (!from_jars.empty()) reading[std::string(kJarErrorClasses)] = std::move(from_jars);
    }
    // What a .jar of the project holds is the jar's to tell; only a failure with none of its names is
    // read for the libraries the project lacks altogether.
    Json libraries = Json::array();
    if (!reading.contains(kJarErrorClasses)) {
      for (const std::string& package :
           missing_java_libraries(java_names, java_source_paths(project, scan))) {
        if (libraries.size() >= kMaxReadEntries) break;
        libraries.push_back({{"package", package}});
      }
    }
    if (!libraries.empty()) reading[std::string(kMissingJavaLibraries)] = std::move(libraries);
  }

  if (test) {
    if (auto unrun = unrun_tests(project, scan, without_escapes(step->output)))
      reading[std::string(kTestsNotRun)] = std::move(*unrun);
  }

  Json under_src = Json::array();
  if (!modules.empty()) {
    const std::vector<std::string> paths = python_paths(project, scan);
    for (const std::string& module : modules) {
      auto package = package_under_src(paths, module);
      if (!package || under_src.size() >= kMaxReadEntries) continue;
      under_src.push_back({{"module", module}, {"package", std::move(*package)}});
    }
  }
  if (!under_src.empty()) reading[std::string(kModulesUnderSrc)] = std::move(under_src);
  return reading;
}

}  // namespace kovra::runtime::runs
