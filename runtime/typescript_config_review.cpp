#include "runtime/typescript_config_review.hpp"

#include <utility>
#include <vector>

#include "runtime/typescript_runtime.hpp"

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
    for (const Json& reference : *it) {
      if (!reference.is_object()) continue;
      auto path = reference.find("path");
      if (path != reference.end() && path->is_string())
        links.push_back({"references", path->get<std::string>()});
    }
  }
  return links;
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
  const Json compiler_options = member_or_null(*config, "compilerOptions");
  record["configs"].push_back(Json{{"path", path},
                                   {"compilerOptions", compiler_options},
                                   {"include", member_or_null(*config, "include")},
                                   {"exclude", member_or_null(*config, "exclude")}});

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

  if (compiler_options.is_object()) {
    if (auto types = compiler_options.find("types"); types != compiler_options.end() && types->is_array()) {
      for (const Json& type : *types) {
        if (type.is_string()) record["declared_types"].push_back(Json{{"reference", type}, {"config", path}});
      }
    }
  }
}

}  // namespace kovra::runtime
