/*
 * Parses front-end sources with tree-sitter and collects the literal "/api/" paths that are read
 * by GET requests. find_runtime_web_probes walks the scanned files, filters them by path, reads
 * the text of each and hands it to find_api_get_paths, which visits the syntax tree and asks
 * accepted_call_path about every call. Nodes and string views point into the tree and the source
 * text, so both must stay alive until the accepted paths are copied into the result set. When a
 * call's form is in doubt it is dropped, never guessed at.
 */
#include "runtime/kinds/runtime_web.hpp"

#include <tree_sitter/api.h>

#include <memory>
#include <vector>

#include "kovra/ts_languages.h"

namespace kovra::runtime {

using core::Json;

namespace {

// The minimum is the length of "/api/" itself, so the bare prefix is accepted.
constexpr std::size_t kProbePathMinBytes = 5;
constexpr std::size_t kProbePathMaxBytes = 512;

// Frees the C object on every way out of find_api_get_paths, early returns included.
struct WebParserDeleter {
  void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
// Nodes refer to their tree, so the owner must outlive any TSNode taken from it.
struct TreeDeleter {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};

// Returns a view into `text`, which must be the very text the tree was parsed from: the offsets
// are bytes of it. Offsets that do not fit give an empty view instead of an exception from substr.
std::string_view node_source(TSNode node, std::string_view text) {
  const std::uint32_t start = ts_node_start_byte(node);
  const std::uint32_t end = ts_node_end_byte(node);
  if (start > end || end > text.size()) return {};
  return text.substr(start, end - start);
}

// The null check comes first because a missing field yields a null node, which has no type to
// read.
bool has_kind(TSNode node, std::string_view kind) {
  return !ts_node_is_null(node) && ts_node_type(node) == kind;
}

TSNode field(TSNode node, std::string_view name) {
  return ts_node_child_by_field_name(node, name.data(), static_cast<std::uint32_t>(name.size()));
}

// Makes `'method'`, `"method"` and `method` compare equal as object keys.
std::string_view strip_quotes(std::string_view key) {
  while (!key.empty() && (key.front() == '\'' || key.front() == '"')) key.remove_prefix(1);
  while (!key.empty() && (key.back() == '\'' || key.back() == '"')) key.remove_suffix(1);
  return key;
}

// The path a call reads with a GET, when it is one we may probe.
std::optional<std::string_view> accepted_call_path(TSNode call, std::string_view text) {
  const TSNode arguments = field(call, "arguments");
  if (ts_node_is_null(arguments)) return std::nullopt;
  const std::uint32_t count = ts_node_named_child_count(arguments);
  if (count == 0 || count > 2) return std::nullopt;

  const TSNode first = ts_node_named_child(arguments, 0);
  // Template strings are a different node kind, so they stop here even without a substitution.
  if (!has_kind(first, "string")) return std::nullopt;
  std::string_view literal = node_source(first, text);
  if (literal.size() < 2) return std::nullopt;
  literal = literal.substr(1, literal.size() - 2);
  // The literal is raw source text, with escapes not decoded. That is enough, because the path
  // rule refuses a backslash, so for an accepted path the source text and the string's value are
  // the same.
  if (!is_probe_api_path(literal)) return std::nullopt;

  const TSNode callee = field(call, "function");
  // Just the bare name counts: in `window.fetch` the callee is a member expression, so such a call
  // needs an explicit GET.
  const bool is_fetch = has_kind(callee, "identifier") && node_source(callee, text) == "fetch";
  if (count == 1) return is_fetch ? std::optional(literal) : std::nullopt;

  // Options must be a plain object literal: anything spread or computed could hide a method or a body.
  const TSNode options = ts_node_named_child(arguments, 1);
  if (!has_kind(options, "object")) return std::nullopt;
  std::vector<std::string_view> methods;
  const std::uint32_t members = ts_node_named_child_count(options);
  for (std::uint32_t i = 0; i < members; ++i) {
    const TSNode pair = ts_node_named_child(options, i);
    // Spreads, shorthand members and method definitions are not pairs, and one of them refuses the
    // whole call.
    if (!has_kind(pair, "pair")) return std::nullopt;
    const TSNode key = field(pair, "key");
    const std::string_view name =
        ts_node_is_null(key) ? std::string_view() : strip_quotes(node_source(key, text));
    if (name == "body") return std::nullopt;
    if (name == "method") {
      const TSNode value = field(pair, "value");
      // Keeps the value as source text, quotes included. A variable named GET therefore cannot
      // pass for the string 'GET' below.
      methods.push_back(ts_node_is_null(value) ? std::string_view() : node_source(value, text));
    }
  }
  // Without a method, GET is known to be the default for fetch alone; another function may send
  // anything.
  if (methods.empty()) return is_fetch ? std::optional(literal) : std::nullopt;
  if (methods.size() == 1 && (methods[0] == "'GET'" || methods[0] == "\"GET\"")) return literal;
  return std::nullopt;
}

// Judges the path text alone and is case-sensitive. ".tsx" and ".jsx" files fail the suffix test.
bool is_probed_source(std::string_view path) {
  if (!(path.ends_with(".ts") || path.ends_with(".js") || path.ends_with(".mjs") || path.ends_with(".cjs")))
    return false;
  if (path.find(".test.") != std::string_view::npos || path.find(".spec.") != std::string_view::npos)
    return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Whole parts are compared, the file name included: "tests/api.js" is left out, while
    // "src/test.ts" stays because its last part is "test.ts".
    if (part == "test" || part == "tests" || part == "__tests__") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

bool is_probe_api_path(std::string_view path) {
  if (path.size() < kProbePathMinBytes || path.size() > kProbePathMaxBytes || !path.starts_with("/api/"))
    return false;
  // Without "?", "%" and "." in the allowed set, a path can carry no query, no encoded byte and no
  // ".." step.
  for (char c : path) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '/' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::set<std::string> find_api_get_paths(std::string_view text, bool javascript) {
  std::set<std::string> paths;
  std::unique_ptr<TSParser, WebParserDeleter> parser(ts_parser_new());
  // Setting the language fails when the grammar's version does not suit the library; the result is
  // then the empty set.
  if (!parser ||
      !ts_parser_set_language(parser.get(), javascript ? tree_sitter_javascript() : tree_sitter_typescript()))
    return paths;
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<std::uint32_t>(text.size())));
  if (!tree) return paths;

  // Depth first, a node before its named children; an explicit stack so that deeply nested code
  // cannot exhaust the thread's stack. A tree with errors is walked all the same.
  std::vector<TSNode> pending{ts_tree_root_node(tree.get())};
  while (!pending.empty()) {
    const TSNode node = pending.back();
    pending.pop_back();
    if (has_kind(node, "call_expression")) {
      if (auto path = accepted_call_path(node, text)) paths.emplace(*path);
    }
    // Pushed last to first, so that the first child is popped first and the walk follows source
    // order.
    for (std::uint32_t i = ts_node_named_child_count(node); i > 0; --i)
      pending.push_back(ts_node_named_child(node, i - 1));
  }
  return paths;
}

// `all` is the union over the files, and the sets give sorted paths without repeats. Files without
// an accepted path get no entry, and the entries keep the order of the manifest.
std::expected<Json, std::string> find_runtime_web_probes(const ProjectSpace& project) {
  auto snapshot = scan_project_space(project);
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  std::set<std::string> all;
  Json files = Json::array();
  for (const FileHash& file : snapshot->manifest) {
    if (!is_probed_source(file.path)) continue;
    auto source = preview_file(project, project.id, file.path);
    if (!source) return std::unexpected(std::move(source).error());
    const std::set<std::string> paths = find_api_get_paths(source->content, !file.path.ends_with(".ts"));
    if (paths.empty()) continue;
    all.insert(paths.begin(), paths.end());
    files.push_back(Json{{"api_paths", paths}, {"content_hash", file.content_hash}, {"path", file.path}});
  }
  return Json{{"api_paths", all}, {"files", std::move(files)}, {"scope", kWebProbeScope}};
}

}  // namespace kovra::runtime
