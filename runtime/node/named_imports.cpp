/*
 * Turns the text of a TypeScript file into records of its named imports, and maps a relative
 * specifier to a project path by string work alone. collect_named_imports parses the text, goes
 * through the direct children of the root, gets the module name from module_specifier and lets
 * add_specifiers append the records. resolve_relative_import needs no parse: it applies the
 * specifier to the importer's folder and accepts a result only when exactly one candidate is among
 * the known paths.
 */
#include "runtime/node/named_imports.hpp"

#include <algorithm>

#include "runtime/scan/typescript_review.hpp"

namespace kovra::runtime {
namespace {

// The text between the quotes of an import's source, or nothing for a specifier that is never used
// (escapes are not interpreted, so one with a backslash or a line break is left alone).
std::optional<std::string> module_specifier(TSNode statement, std::string_view text) {
  auto source = field_child(statement, "source");
  if (!source) return std::nullopt;
  auto quoted = node_text(*source, text);
  if (!quoted || quoted->size() < 2) return std::nullopt;
  // The size check above matters here: a lone quote character would otherwise pass as both the
  // opening and the closing quote, and the length size() - 2 would wrap around.
  const char quote = quoted->front();
  if ((quote != '\'' && quote != '"') || quoted->back() != quote) return std::nullopt;
  const std::string_view inner = quoted->substr(1, quoted->size() - 2);
  if (inner.size() > kModuleSpecifierMaxBytes) return std::nullopt;
  // The explicit length 4 keeps the leading NUL in the set. Built from the bare literal, the view
  // would end at that NUL and match nothing.
  if (inner.find_first_of(std::string_view("\0\n\r\\", 4)) != std::string_view::npos) return std::nullopt;
  return std::string(inner);
}

// The specifiers of one statement, in the order of a stack walk (last child taken first).
void add_specifiers(TSNode statement, std::string_view text, const std::string& module,
                    std::vector<NamedImport>& out) {
  // Children are pushed first to last and popped from the end, so "{ a, b as c }" yields b before
  // a.
  std::vector<TSNode> stack{statement};
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    const std::uint32_t count = ts_node_named_child_count(node);
    for (std::uint32_t i = 0; i < count; ++i) stack.push_back(ts_node_named_child(node, i));
    if (node_kind(node) != "import_specifier") continue;
    auto name = field_child(node, "name");
    if (!name) continue;
    const TSNode local = field_child(node, "alias").value_or(*name);
    // A name may also be written as a string, as in { "a-b" as c }; such a specifier gives no
    // record.
    if (node_kind(*name) != "identifier" || node_kind(local) != "identifier") continue;
    auto imported = node_text(*name, text);
    auto local_text = node_text(local, text);
    if (!imported || !local_text) continue;
    out.push_back({module, std::string(*imported), std::string(*local_text)});
  }
}

// Empty parts are kept, so "a//b" gives "a", "" and "b", and an empty text gives one empty part.
// The result therefore has at least one element. The parts are views into the given text and must
// not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

bool is_typescript_path(std::string_view path) {
  return (path.size() >= 3 && path.ends_with(".ts")) || is_tsx_path(path);
}

bool is_tsx_path(std::string_view path) { return path.size() >= 4 && path.ends_with(".tsx"); }

std::vector<NamedImport> collect_named_imports(const ReviewSourceFile& file) {
  auto tree = parse_typescript(file.content, is_tsx_path(file.path));
  if (!tree) return {};
  std::vector<NamedImport> imports;
  const TSNode root = tree->root();
  const std::uint32_t count = ts_node_named_child_count(root);
  std::size_t statements = 0;
  for (std::uint32_t i = 0; i < count && statements < kImportStatementsRead; ++i) {
    const TSNode child = ts_node_named_child(root, i);
    if (node_kind(child) != "import_statement") continue;
    // Counted before the specifier is looked at, so imports that yield no record, such as "import
    // './x'", use up the limit as well.
    ++statements;
    if (auto module = module_specifier(child, file.content))
      add_specifiers(child, file.content, *module, imports);
  }
  // One statement can add more records than the limit, so the cut is made once after the loop.
  if (imports.size() > kNamedImportsKept) imports.resize(kNamedImportsKept);
  return imports;
}

std::optional<std::string> resolve_relative_import(std::string_view importer, std::string_view specifier,
                                                   const std::vector<std::string>& known_paths) {
  if (!specifier.starts_with("./") && !specifier.starts_with("../")) return std::nullopt;
  if (specifier.find_first_of(std::string_view("\0#:?\\", 5)) != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> folders = split(importer, '/');
  // split returns at least one part, so there is something to remove; for "main.ts" no folder is
  // left, which stands for the project root.
  folders.pop_back();  // the importer's file name
  for (std::string_view part : split(specifier, '/')) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." at the project root would leave the project, as "../x" does from "main.ts".
      if (folders.empty()) return std::nullopt;
      folders.pop_back();
      continue;
    }
    // This turns away "./a//b", a trailing slash, and names that begin with a dot.
    if (part.empty() || part.starts_with('.')) return std::nullopt;
    folders.push_back(part);
  }
  // From "src/app/main.ts", "../lib/math" drops "app", adds "lib" and "math", and joins to
  // "src/lib/math".
  std::string joined;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (i > 0) joined += '/';
    joined += folders[i];
  }
  std::vector<std::string> candidates;
  if (joined.ends_with(".ts") || joined.ends_with(".tsx")) {
    candidates.push_back(joined);
  } else if (folders.empty() || folders.back().find('.') == std::string_view::npos) {
    // Only a last part without a dot gets endings tried. "./widget.js" therefore has no candidates
    // and resolves to nothing, even if "widget.js" is known.
    candidates = {joined + ".ts", joined + ".tsx", joined + "/index.ts", joined + "/index.tsx"};
  }
  std::optional<std::string> found;
  // Matches are counted per candidate, so a path listed twice in known_paths does not make the
  // result ambiguous.
  for (const std::string& candidate : candidates) {
    if (std::ranges::find(known_paths, candidate) == known_paths.end()) continue;
    if (found) return std::nullopt;  // ambiguous
    found = candidate;
  }
  return found;
}

}  // namespace kovra::runtime
