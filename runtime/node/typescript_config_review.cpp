#include "runtime/node/typescript_config_review.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "runtime/node/typescript_repair.hpp"
#include "runtime/node/typescript_runtime.hpp"
#include "runtime/text/pattern_options.hpp"

namespace kovra::runtime {

using core::Json;

namespace {

constexpr char kLinkField[] = "references/extends";

struct Link {
  std::string_view field;  // "extends" or "references"
  std::string text;
};

Json member_or_null(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? Json(nullptr) : *it;
}

void add_issue(Json& record, Json issue) { record["issues"].push_back(std::move(issue)); }

// "extends" when it is a text, then the text "path" of each reference in order; anything of another
// shape is no link at all.
std::vector<Link> collect_links(const Json& config) {
  std::vector<Link> links;
  if (!config.is_object()) return links;
  if (auto it = config.find("extends"); it != config.end() && it->is_string()) {
    links.push_back({"extends", it->get<std::string>()});
  }
  if (auto it = config.find("references"); it != config.end() && it->is_array()) {
    std::set<std::string_view> listed;
    for (const Json& reference : *it) {
      if (!reference.is_object()) continue;
      auto path = reference.find("path");
      if (path == reference.end() || !path->is_string()) continue;
      // A reference listed again leads nowhere new; thousands of repeats are walked once.
      const auto& text = path->get_ref<const std::string&>();
      if (!listed.insert(text).second) continue;
      links.push_back({"references", text});
    }
  }
  return links;
}

}  // namespace

Json bounded_types(const Json& types, bool& limited) {
  Json out = Json::array();
  if (!types.is_array()) return out;
  std::set<std::string_view> distinct;
  for (const Json& type : types) {
    if (!type.is_string()) continue;
    const auto& name = type.get_ref<const std::string&>();
    if (distinct.contains(name)) continue;
    if (distinct.size() == kDeclaredTypesCap) {
      limited = true;
      break;
    }
    distinct.insert(name);
    out.push_back(type);
  }
  return out;
}

bool bound_compiler_types(Json& config) {
  if (!config.is_object()) return false;
  auto options = config.find("compilerOptions");
  if (options == config.end() || !options->is_object()) return false;
  auto types = options->find("types");
  if (types == options->end() || !types->is_array()) return false;
  bool limited = false;
  *types = bounded_types(*types, limited);
  return limited;
}

namespace {

// A configuration's "compilerOptions" for its entry in "configs": as written, with a "types" list
// distinct and bounded (`limited` true when it was cut). The configuration itself stays as written.
Json entry_compiler_options(const Json& config, bool& limited) {
  if (!config.is_object()) return nullptr;
  const auto options = config.find("compilerOptions");
  if (options == config.end()) return nullptr;
  if (!options->is_object()) return *options;
  Json out = Json::object();
  for (auto it = options->begin(); it != options->end(); ++it)
    out[it.key()] = it.key() == "types" && it->is_array() ? bounded_types(*it, limited) : *it;
  return out;
}

}  // namespace

void review_tsconfig_graph(const ProjectSpace& project, const std::string& path,
                           std::set<std::string>& ancestors, std::set<std::string>& seen, Json& record) {
  if (ancestors.contains(path)) {
    add_issue(record, Json{{"code", "TSCONFIG_CYCLE"}, {"file", path}, {"field", kLinkField}});
    return;
  }
  // A configuration reached a second time without a cycle (two that extend one base) is reviewed once.
  if (!seen.insert(path).second) return;

  auto file = preview_file(project, project.id, path);
  if (!file) {
    add_issue(record,
              Json{{"code", "TSCONFIG_UNREADABLE"},
                   {"file", path},
                   {"field", kLinkField},
                   {"message", "Referenced config is missing or outside the readable project boundary"}});
    return;
  }
  record["files"].push_back(Json{{"path", path}, {"content_hash", file->content_hash}});

  auto config = read_jsonc(file->content);
  if (!config) {
    // The reader's own words stay here: the issue names the file and the kind of problem.
    add_issue(record, Json{{"code", "TSCONFIG_INVALID"}, {"file", path}, {"field", "JSON/JSONC"}});
    return;
  }
  bool types_limited = false;
  Json config_entry = {{"path", path},
                       {"compilerOptions", entry_compiler_options(*config, types_limited)},
                       {"include", member_or_null(*config, "include")},
                       {"exclude", member_or_null(*config, "exclude")}};
  if (types_limited) config_entry["types_limited"] = true;
  record["configs"].push_back(std::move(config_entry));

  ancestors.insert(path);
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
  for (const Link& link : collect_links(*config)) {
    std::string_view rest = link.text;
    if (rest.starts_with("./")) rest.remove_prefix(2);
    // A package name, or a path that leaves the project, needs Node's module resolution to find;
    // the walk names it instead of guessing.
    const bool is_json = rest.ends_with(".json");
    if (!is_project_relative_path(rest) || (link.field == "extends" && !is_json)) {
      add_issue(record, Json{{"code", "TSCONFIG_LINK_REQUIRES_RESOLVER"},
                             {"file", path},
                             {"field", std::string(link.field)},
                             {"reference", std::string(rest)}});
      continue;
    }
    // A reference may name a folder, meaning the tsconfig.json inside it.
    std::string target(rest);
    if (!is_json) target += "/tsconfig.json";
    review_tsconfig_graph(project, folder.empty() ? target : folder + "/" + target, ancestors, seen, record);
  }
  ancestors.erase(path);

  // Every string of the list as written is one declared type, a repeated one too; the record's list
  // stops at the bound whatever the configurations hold.
  const auto options = config->is_object() ? config->find("compilerOptions") : config->end();
  if (options != config->end() && options->is_object()) {
    if (auto types = options->find("types"); types != options->end() && types->is_array()) {
      for (const Json& type : *types) {
        if (!type.is_string()) continue;
        if (record["declared_types"].size() == kDeclaredTypesCap) {
          record["declared_types_limited"] = true;
          break;
        }
        record["declared_types"].push_back(Json{{"reference", type}, {"config", path}});
      }
    }
  }
}

namespace {

constexpr char kReviewAuthority[] = "KOVRA_TYPESCRIPT_CONFIGURATION_REVIEW";
constexpr char kReviewBoundary[] =
    "Local read-only evidence, not compiler verification or additional edit permission. Missing types can "
    "be package-provided or @types packages; do not remove types or suppress library checks blindly.";
constexpr char kTypePresent[] = "TYPE_ENTRY_PRESENT";

// Only these names, and only at the root of the reviewed project, are Vite's own configuration.
constexpr std::string_view kViteConfigs[] = {"vite.config.ts", "vite.config.mts", "vite.config.cts",
                                             "vite.config.js", "vite.config.mjs", "vite.config.cjs"};
constexpr std::string_view kTypeScriptViteConfigs[] = {"vite.config.ts", "vite.config.mts",
                                                       "vite.config.cts"};

// RE2's \s and \b are ASCII-only while a configuration may be written with any Unicode spacing, so
// the White_Space class is spelled out and the word boundary before the key is tested by hand.
#define KOVRA_VITE_SPACE \
  R"([\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])"

struct VitePatterns {
  RE2 contract{R"((root|outDir|input))" KOVRA_VITE_SPACE R"(*:)" KOVRA_VITE_SPACE R"(*['"]([^'"\r\n]+)['"])",
               pattern_options()};
  RE2 vite_import{R"(from)" KOVRA_VITE_SPACE R"(*['"]vite['"])", pattern_options()};
  // One Unicode word character (letters, marks, decimal and letter numbers, connector punctuation,
  // joiners): what may not stand right before a key for the key to start a word.
  RE2 word_char{R"([\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D}])", pattern_options()};
};

#undef KOVRA_VITE_SPACE

const VitePatterns& vite_patterns() {
  static const VitePatterns kPatterns;
  return kPatterns;
}

// Whether a word character ends text[0, pos). The text is valid UTF-8 (the preview guarantees it),
// so the character before is found by stepping back over continuation bytes.
bool word_char_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return RE2::FullMatch(text.substr(start, pos - start), vite_patterns().word_char);
}

struct ContractMatch {
  std::string field;
  std::string literal;
};

// Every match of the build contract pattern, left to right and without overlap; a key that
// continues a longer word ("myroot") is no match, and the search goes on right after its start.
std::vector<ContractMatch> build_contract_matches(std::string_view text) {
  const RE2& pattern = vite_patterns().contract;
  std::vector<ContractMatch> found;
  re2::StringPiece groups[3];
  const re2::StringPiece subject(text.data(), text.size());
  std::size_t pos = 0;
  while (pos < text.size() && pattern.Match(subject, pos, text.size(), RE2::UNANCHORED, groups, 3)) {
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    if (word_char_before(text, start)) {
      pos = start + 1;
      continue;
    }
    found.push_back(
        {std::string(groups[1].data(), groups[1].size()), std::string(groups[2].data(), groups[2].size())});
    pos = start + groups[0].size();
  }
  return found;
}

// The keys of "dependencies", "devDependencies" and "optionalDependencies"; peer dependencies are
// not installed by the project itself, so they say nothing about what should be there.
std::set<std::string> manifest_dependency_names(const Json& manifest) {
  std::set<std::string> names;
  if (!manifest.is_object()) return names;
  for (const char* section : {"dependencies", "devDependencies", "optionalDependencies"}) {
    auto it = manifest.find(section);
    if (it == manifest.end() || !it->is_object()) continue;
    for (const auto& item : it->items()) names.insert(item.key());
  }
  return names;
}

// The public @types package that would carry the declarations of a type reference.
std::string types_counterpart(const std::string& reference) {
  if (reference == "node") return "@types/node";
  std::string name = "@types/";
  for (char c : reference) {
    if (c == '@') continue;
    if (c == '/') {
      name += "__";
    } else {
      name += c;
    }
  }
  return name;
}

Json status_of(const Json& entry) {
  auto it = entry.find("status");
  return it == entry.end() ? Json(nullptr) : *it;
}

bool is_present(const Json& entry) {
  const Json status = status_of(entry);
  return status.is_string() && status.get<std::string>() == kTypePresent;
}

template <std::size_t N>
bool one_of(std::string_view path, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), path) != std::end(names);
}

}  // namespace

std::expected<Json, std::string> review_typescript_configuration(const ProjectSpace& project) {
  auto snapshot = scan_project_space(project);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto manifest_file = preview_file(project, project.id, "package.json");
  if (!manifest_file) return std::unexpected(manifest_file.error());

  core::ParseOptions options;
  options.refuse_bom = true;
  options.max_depth = 127;
  options.refuse_duplicates = false;  // a later member wins, as ordinary JSON readers do
  auto manifest = core::parse_json(manifest_file->content, options);
  const std::set<std::string> declared =
      manifest ? manifest_dependency_names(*manifest) : std::set<std::string>();

  Json record = {
      {"authority", kReviewAuthority},
      {"boundary", kReviewBoundary},
      {"provider_attempts", 0},
      {"files", Json::array({Json{{"path", "package.json"}, {"content_hash", manifest_file->content_hash}}})},
      {"build_contract", Json::array()},
      {"configs", Json::array()},
      {"declared_types", Json::array()},
      {"installed_type_entries", Json::array()},
      {"issues", Json::array()}};

  auto in_catalogue = [&](std::string_view path) {
    return std::any_of(snapshot->entries.begin(), snapshot->entries.end(),
                       [&](const SharedCatalogueEntry& entry) { return entry->path == path; });
  };

  if (in_catalogue("tsconfig.json")) {
    std::set<std::string> ancestors;
    std::set<std::string> seen;
    review_tsconfig_graph(project, "tsconfig.json", ancestors, seen, record);
  }

  // The graph walk only appends to the array, so a copy lets the loop add to the record freely.
  const Json declared_types = record["declared_types"];
  for (const Json& declared_type : declared_types) {
    const std::string reference = declared_type["reference"].get<std::string>();
    Json entry = check_type_entries(project.root, reference, declared);
    entry["config"] = declared_type["config"];
    if (!is_present(entry)) {
      const std::string counterpart = types_counterpart(reference);
      record["issues"].push_back(Json{
          {"code", "TYPESCRIPT_TYPE_ENTRY_UNRESOLVED"},
          {"file", declared_type["config"]},
          {"field", "compilerOptions.types"},
          {"reference", reference},
          {"status", status_of(entry)},
          {"counterpart", counterpart},
          {"counterpart_declared", declared.contains(counterpart)},
          {"message",
           "Declared type library has no verified installed entry; check package-provided types and direct "
           "@types dependency"}});
    }
    record["installed_type_entries"].push_back(std::move(entry));
  }

  for (const SharedCatalogueEntry& catalogued : snapshot->entries) {
    const std::string& path = catalogued->path;
    if (!one_of(path, kViteConfigs)) continue;
    auto file = preview_file(project, project.id, path);
    if (!file) continue;  // an unreadable configuration is left out, not reported
    record["files"].push_back(Json{{"path", path}, {"content_hash", file->content_hash}});
    const std::string_view text = file->content;

    if (one_of(path, kTypeScriptViteConfigs) &&
        RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), vite_patterns().vite_import)) {
      // A Vite configuration written in TypeScript is compiled against Node's types; the package
      // "node" itself is never installed, so it counts as declared for the lookup of @types/node.
      std::set<std::string> with_node = declared;
      with_node.insert("node");
      Json entry = check_type_entries(project.root, "node", with_node);
      entry["origin"] = "INFERRED_VITE_TYPESCRIPT_CONFIG";
      entry["config"] = path;
      if (!is_present(entry)) {
        record["issues"].push_back(Json{
            {"code", "VITE_NODE_TYPES_ENTRY_UNRESOLVED"},
            {"file", path},
            {"field", "Node type declarations"},
            {"reference", "node"},
            {"counterpart", "@types/node"},
            {"counterpart_declared", declared.contains("@types/node")},
            {"status", status_of(entry)},
            {"message",
             "TypeScript Vite config imports vite but Node type entry is unavailable. This is a read-only "
             "dependency observation; confirm with Build before Fix Error. Do not change lib or skip library "
             "checks blindly."}});
      }
      record["installed_type_entries"].push_back(std::move(entry));
    }

    const std::vector<ContractMatch> contract = build_contract_matches(text);
    for (const ContractMatch& match : contract) {
      record["build_contract"].push_back(Json{{"file", path},
                                              {"field", match.field},
                                              {"literal", match.literal},
                                              {"resolution", "STATIC_LITERAL_ONLY"}});
    }

    auto root = std::find_if(contract.begin(), contract.end(),
                             [](const ContractMatch& match) { return match.field == "root"; });
    if (root == contract.end()) continue;
    std::string_view rest = root->literal;
    if (rest.starts_with("./")) rest.remove_prefix(2);
    std::string expected_entry;
    if (rest.empty() || rest == ".") {
      expected_entry = "index.html";
    } else if (!is_project_relative_path(rest)) {
      continue;  // a root outside the project cannot be checked against its files
    } else {
      expected_entry = std::string(rest) + "/index.html";
    }
    if (!in_catalogue(expected_entry)) {
      record["issues"].push_back(
          Json{{"code", "VITE_ROOT_HTML_NOT_FOUND"},
               {"file", path},
               {"field", "root"},
               {"expected_entry", expected_entry},
               {"message",
                "Literal Vite root has no index.html in snapshot; confirm custom input before repair"}});
    }
  }
  return record;
}

}  // namespace kovra::runtime
