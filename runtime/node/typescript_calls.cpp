/*
 * Compares calls in failing TypeScript files with the exported functions they import by name,
 * working on syntax trees alone. Declarations are gathered from the given files first, because a
 * callee may come later in the list than its caller. The failing files are then walked call by
 * call, and each call that can be followed adds to a shared report and to a table of declaration
 * texts. Those texts are copied into the report under a byte budget, and the finished JSON is
 * trimmed to its limit. Ambiguous cases end without a verdict, so a mismatch is reported only
 * where one declaration with a fixed argument count was found.
 */
#include "runtime/node/typescript_calls.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "runtime/node/named_imports.hpp"
#include "runtime/scan/typescript_review.hpp"
#include "runtime/scan/white_space.hpp"

namespace kovra::runtime {
namespace {

using core::Json;

constexpr std::string_view kCallsAuthority = "KOVRA_TYPESCRIPT_REVIEW_AGENT";
constexpr std::string_view kPolicy = "DIRECT_NAMED_IMPORT_CALLS_V1";
constexpr std::string_view kCallsBoundary =
    "Syntax-derived read-only evidence. No new edit targets, execution or full compiler verification. "
    "Optional/default/rest/overloaded functions, aliases via reexports, shadowed bindings and ambiguous "
    "module resolution require further context. Actual Build/Test remains authoritative.";
constexpr std::string_view kMismatchMessage =
    "Direct named import call and exported declaration disagree. Inspect argument order and callback "
    "types together; adding any annotations alone does not repair the call.";

constexpr std::size_t kDeclarationFiles = 12;
// Counts top-level statements of any kind, so imports and constants use it up as well as exported
// functions.
constexpr std::size_t kTopLevelNodes = 256;
constexpr std::size_t kExactParameters = 16;
constexpr std::size_t kParameterTexts = 16;
constexpr std::size_t kParameterChars = 96;
// A limit on positions in the given file list, not on the number of targets: a failing file at
// index 8 or later is not walked.
constexpr std::size_t kReviewedFiles = 8;
constexpr std::size_t kCollectedNodes = 20'000;
constexpr std::size_t kCallsPerFile = 128;
constexpr std::size_t kMaxLinks = 32;
constexpr std::size_t kMaxCallDiagnostics = 16;
constexpr std::size_t kRelatedEntries = 16;
constexpr std::size_t kRelatedSources = 8;
constexpr std::size_t kRelatedTextBytes = 8'000;
// Charged for each declaration on top of its text, to allow for the path, hash and other members
// stored with it.
constexpr std::size_t kRelatedCostExtra = 512;
constexpr std::size_t kOmittedListed = 16;
// Room for the parts of the report that the caller's budget does not count. With the largest
// budget the report may reach 16,000 + 4,096 = 20,096 bytes.
constexpr std::size_t kReportSlack = 4'096;

// One exported function as written in its file. The table holds a list of these for each path and
// name, so that overloads show up as more than one entry.
struct ExportedDeclaration {
  // Empty when a fixed count cannot be given; calls to such a function are still linked but not
  // compared.
  std::optional<std::size_t> expected_arguments;
  std::string name;
  // The whole export statement, body included, which is what later counts against the byte budget.
  std::string text;
  std::vector<std::string> parameters;
};

using FileAndName = std::pair<std::string, std::string>;  // ordered by path, then name
using DeclarationTable = std::map<FileAndName, std::vector<ExportedDeclaration>>;
using RelatedTable = std::map<FileAndName, std::string>;

// The lists start as arrays so that an empty one is written as [] and not as null.
struct Report {
  Json links = Json::array();
  Json diagnostics = Json::array();
  Json related_source = Json::array();
  Json omitted = Json::array();
};

std::string text_of(TSNode node, std::string_view text) {
  auto piece = node_text(node, text);
  return piece ? std::string(*piece) : std::string();
}

// Named children leave out punctuation, so the commas and parentheses of a parameter or argument
// list are not counted.
std::vector<TSNode> named_child_nodes(TSNode node) {
  std::vector<TSNode> out;
  const std::uint32_t count = ts_node_named_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(ts_node_named_child(node, i));
  return out;
}

// The keyword is an unnamed token in the tree, so all children have to be searched here, not just
// the named ones.
bool has_default_child(TSNode node) {
  const std::uint32_t count = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (node_kind(ts_node_child(node, i)) == "default") return true;
  }
  return false;
}

// Exact only for a function declaration of at most 16 plain parameters (no optional, default, rest
// or destructured one); a signature has none either, as an overload set decides its calls.
std::optional<std::size_t> expected_arguments(TSNode declaration, TSNode parameters) {
  if (node_kind(declaration) != "function_declaration") return std::nullopt;
  const std::vector<TSNode> list = named_child_nodes(parameters);
  if (list.size() > kExactParameters) return std::nullopt;
  for (TSNode parameter : list) {
    // A parameter with a default, as in (a, b = 2), has this same kind and is told apart by its
    // value field. Without that check f(1) would be reported although it is correct.
    if (node_kind(parameter) != "required_parameter" || field_child(parameter, "value")) return std::nullopt;
    // Rest and destructured parameters carry a different kind of pattern, so a plain identifier is
    // required. (a: number, b: number) gives 2.
    auto pattern = field_child(parameter, "pattern");
    if (!pattern || node_kind(*pattern) != "identifier") return std::nullopt;
  }
  return list.size();
}

void add_declarations(const ReviewSourceFile& file, DeclarationTable& table) {
  if (!is_typescript_path(file.path)) return;
  auto tree = parse_typescript(file.content, is_tsx_path(file.path));
  // A file that does not parse adds no declarations and is not noted here; if it is also a failing
  // file, review_file names it.
  if (!tree) return;
  const std::vector<TSNode> top = named_child_nodes(tree->root());
  for (std::size_t i = 0; i < top.size() && i < kTopLevelNodes; ++i) {
    const TSNode statement = top[i];
    // Default exports stay out of the table, so a call that leads to one finds no entry and is not
    // judged.
    if (node_kind(statement) != "export_statement" || has_default_child(statement)) continue;
    auto declaration = field_child(statement, "declaration");
    // Forms such as export { f } have no declaration of their own and are passed over. The kind
    // check below also leaves out exported constants that hold arrow functions.
    if (!declaration) continue;
    const std::string_view kind = node_kind(*declaration);
    if (kind != "function_signature" && kind != "function_declaration") continue;
    auto name = field_child(*declaration, "name");
    auto parameters = field_child(*declaration, "parameters");
    if (!name || !parameters) continue;
    ExportedDeclaration exported{expected_arguments(*declaration, *parameters),
                                 text_of(*name, file.content),
                                 text_of(statement, file.content),
                                 {}};
    const std::vector<TSNode> listed = named_child_nodes(*parameters);
    // Limits only the displayed texts. A function with more parameters than this already has no
    // expected count.
    for (std::size_t p = 0; p < listed.size() && p < kParameterTexts; ++p) {
      exported.parameters.emplace_back(first_chars(text_of(listed[p], file.content), kParameterChars));
    }
    // Appends and never replaces: two overload signatures and their body give three entries, and
    // review_call skips any name that does not have exactly one.
    table[{file.path, exported.name}].push_back(std::move(exported));
  }
}

// At most 20,000 named nodes: the top of the stack is taken next, children pushed in document order.
std::vector<TSNode> collect_nodes(TSNode root) {
  std::vector<TSNode> collected;
  // An explicit stack keeps deeply nested source from using up the call stack. Since the last
  // child is taken first, later statements are visited before earlier ones, and the limits on
  // calls, links and diagnostics favour the end of a file.
  std::vector<TSNode> stack{root};
  while (!stack.empty() && collected.size() < kCollectedNodes) {
    const TSNode node = stack.back();
    stack.pop_back();
    collected.push_back(node);
    const std::uint32_t count = ts_node_named_child_count(node);
    for (std::uint32_t i = 0; i < count; ++i) stack.push_back(ts_node_named_child(node, i));
  }
  return collected;
}

void omit(Report& report, Json entry) {
  // Further entries are dropped without a trace, so a list of 16 may stand for more.
  if (report.omitted.size() < kOmittedListed) report.omitted.push_back(std::move(entry));
}

// What one reviewed file brings to the calls it makes.
struct CallSite {
  // The members are references to values owned by review_file and its caller, so a CallSite must
  // not outlive the walk of that one file.
  const ReviewSourceFile& file;
  const std::vector<NamedImport>& imports;
  const std::set<std::string>& shadowing;
  const std::vector<std::string>& known_paths;
  const DeclarationTable& declarations;
};

// Follows one call from its local name to the import, then to a file, then to a declaration. Each
// step that has no single answer ends the work on this call; only an import that cannot be
// resolved leaves an omitted entry.
void review_call(const CallSite& site, TSNode call, RelatedTable& related, Report& report) {
  auto function = field_child(call, "function");
  // Calls through an object, such as console.log(x), have no plain identifier here and are left
  // alone.
  if (!function || node_kind(*function) != "identifier") return;
  const std::string called = text_of(*function, site.file.content);
  // A name declared anywhere in the file rules out all its calls there, as scopes are not worked
  // out and the call might reach the local binding.
  if (site.shadowing.contains(called)) return;
  const NamedImport* import = nullptr;
  // The pointer also serves as the found flag: a second import with the same local name makes the
  // target uncertain and ends the search.
  for (const NamedImport& candidate : site.imports) {
    if (candidate.local != called) continue;
    if (import) return;  // more than one
    import = &candidate;
  }
  if (!import) return;
  auto callee = resolve_relative_import(site.file.path, import->module, site.known_paths);
  if (!callee) {
    omit(report, Json{{"path", site.file.path},
                      {"reason", "RELATED_IMPORT_UNAVAILABLE_OR_AMBIGUOUS"},
                      {"symbol", called}});
    return;
  }
  // Looked up by the exported name, not the local one: after import { add as plus }, a call to
  // plus is matched with add.
  auto found = site.declarations.find({*callee, import->imported});
  if (found == site.declarations.end() || found->second.size() != 1) return;
  const ExportedDeclaration& declaration = found->second.front();
  // A full table takes no new function, but one already in it passes the check; the call is linked
  // and compared in either case.
  if (related.size() < kRelatedEntries || related.contains({*callee, declaration.name})) {
    related[{*callee, declaration.name}] = declaration.text;
  }
  auto arguments = field_child(call, "arguments");
  if (!arguments) return;
  const std::vector<TSNode> given = named_child_nodes(*arguments);
  // Tree rows count from 0, while editors and the compiler count lines from 1.
  const std::uint64_t line = ts_node_start_point(call).row + 1;
  if (report.links.size() < kMaxLinks) {
    report.links.push_back(Json{{"argument_count", given.size()},
                                {"call", declaration.name},
                                {"callee_path", *callee},
                                {"caller_path", site.file.path},
                                {"line", line},
                                {"local_name", called},
                                {"parameters", declaration.parameters},
                                {"permission", "READ_ONLY"}});
  }
  // An argument like ...xs is one node but may stand for any number of values, so its call cannot
  // be compared.
  const bool spread = std::ranges::any_of(given, [](TSNode n) { return node_kind(n) == "spread_element"; });
  // For add(1, 2) against add(a: number) the expected count is 1 and the given count 2, which adds
  // an entry. Too few arguments are reported in the same way.
  if (declaration.expected_arguments && *declaration.expected_arguments != given.size() && !spread &&
      report.diagnostics.size() < kMaxCallDiagnostics) {
    report.diagnostics.push_back(Json{{"actual_arguments", given.size()},
                                      {"call", declaration.name},
                                      {"callee_path", *callee},
                                      {"code", "TS_CALL_ARGUMENT_COUNT_MISMATCH"},
                                      {"expected_arguments", *declaration.expected_arguments},
                                      {"line", line},
                                      {"message", kMismatchMessage},
                                      {"parameters", declaration.parameters},
                                      {"path", site.file.path},
                                      {"severity", "REVIEW"}});
  }
}

void review_file(const ReviewSourceFile& file, const std::vector<std::string>& known_paths,
                 const DeclarationTable& declarations, RelatedTable& related, Report& report) {
  // The tree has to stay alive for the whole function, because the collected nodes point into it.
  auto tree = parse_typescript(file.content, is_tsx_path(file.path));
  if (!tree) {
    // Added without the usual limit, so a failing file that cannot be parsed is named even when
    // the list is full; at most eight files are walked.
    report.omitted.push_back(Json{{"path", file.path}, {"reason", "SOURCE_SYNTAX_INVALID"}});
    return;
  }
  const std::vector<NamedImport> imports = collect_named_imports(file);
  const std::vector<TSNode> nodes = collect_nodes(tree->root());
  // Class names are type identifiers in this grammar, so the declared names cover every binding
  // that may shadow an imported function.
  const std::set<std::string> shadowing = declared_names(nodes, file.content);
  const CallSite site{file, imports, shadowing, known_paths, declarations};
  std::size_t calls = 0;
  for (TSNode node : nodes) {
    // Every call expression counts towards the limit, including those review_call then ignores.
    if (calls == kCallsPerFile) break;
    if (node_kind(node) != "call_expression") continue;
    ++calls;
    review_call(site, node, related, report);
  }
}

void add_related_sources(const std::vector<ReviewSourceFile>& files, const std::vector<std::string>& targets,
                         const RelatedTable& related, std::size_t budget, Report& report) {
  std::size_t remaining = budget;
  // The table is ordered by path and then by name, so the choice under a tight budget does not
  // depend on the order of the calls.
  for (const auto& [key, text] : related) {
    const auto& [path, function] = key;
    // The failing files are left out without an omitted entry, since only the surrounding context
    // is collected here.
    if (std::ranges::find(targets, path) != targets.end()) continue;
    const std::size_t cost = text.size() + kRelatedCostExtra;
    // An entry that does not fit is noted and the loop goes on, so a smaller one later may still
    // be taken. With a budget of 4,000 and texts of 1,434 bytes, each costs 1,946: two fit, 108
    // remain and the third is omitted. The comparison comes before the subtraction, which keeps
    // the unsigned remainder from wrapping.
    if (report.related_source.size() < kRelatedSources && text.size() <= kRelatedTextBytes &&
        remaining >= cost) {
      auto file = std::ranges::find(files, path, &ReviewSourceFile::path);
      report.related_source.push_back(
          Json{{"content", text},
               {"content_hash", file != files.end() ? Json(file->content_hash) : Json()},
               {"function", function},
               {"path", path},
               {"permission", "READ_ONLY"}});
      remaining -= cost;
    } else {
      omit(report, Json{{"path", path}, {"reason", "REVIEW_CONTEXT_BUDGET"}, {"symbol", function}});
    }
  }
}

Json assemble(Report report) {
  return Json{{"authority", kCallsAuthority},
              {"boundary", kCallsBoundary},
              {"diagnostics", std::move(report.diagnostics)},
              {"links", std::move(report.links)},
              {"omitted", std::move(report.omitted)},
              {"policy", kPolicy},
              {"provider_attempts", 0},
              {"related_source", std::move(report.related_source)}};
}

// Drops the last entries of the lists, links first, until the compact text fits.
void trim_to(Json& report, std::size_t limit) {
  // The order decides what is lost first: links, then declaration texts, and diagnostics only when
  // both are empty. The size is measured again after each removal, and the loop also ends when the
  // lists run out.
  for (const char* key : {"links", "related_source", "diagnostics", "omitted"}) {
    Json& list = report[key];
    while (!list.empty() && core::canonical(report).size() > limit) list.erase(list.size() - 1);
  }
}

}  // namespace

Json review_typescript_calls(const std::vector<ReviewSourceFile>& files,
                             const std::vector<std::string>& targets, std::size_t budget) {
  // A larger request is cut to the maximum without an error, and the final trim uses this cut
  // value too.
  const std::size_t bounded = std::min(budget, kCallsReviewBudgetMax);
  std::vector<std::string> known_paths;
  // Covers all given files, even those beyond the declaration limit, so an import of such a file
  // still resolves and its call then finds no declaration.
  for (const ReviewSourceFile& file : files) known_paths.push_back(file.path);

  DeclarationTable declarations;
  for (std::size_t i = 0; i < files.size() && i < kDeclarationFiles; ++i)
    add_declarations(files[i], declarations);

  Report report;
  RelatedTable related;
  // Without failing files no call is walked, and the result is a report whose lists are empty.
  if (!targets.empty()) {
    for (std::size_t i = 0; i < files.size() && i < kReviewedFiles; ++i) {
      const ReviewSourceFile& file = files[i];
      // A failing file of another type is skipped without an entry, though it still takes up one
      // of the eight positions.
      if (std::ranges::find(targets, file.path) == targets.end() || !is_typescript_path(file.path)) continue;
      review_file(file, known_paths, declarations, related, report);
    }
  }
  add_related_sources(files, targets, related, bounded, report);
  Json assembled = assemble(std::move(report));
  trim_to(assembled, bounded + kReportSlack);
  return assembled;
}

}  // namespace kovra::runtime
