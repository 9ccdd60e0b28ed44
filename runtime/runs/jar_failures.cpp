/*
 * Finds which names a failed Java step could not resolve and which archive holds each of them.
 * missing_java_names scans the output line by line and builds a list of kinds and names without
 * repeats; names_from_jars takes that list and searches the archives in the given order. The kind
 * set while scanning decides how provides compares a name with an archive's classes. Both halves
 * use dotted binary names, so slashes are converted during the scan.
 */
#include "runtime/runs/jar_failures.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <optional>

#include "runtime/kinds/jar_classes.hpp"
#include "runtime/runs/output_lines.hpp"
#include "runtime/text/pattern_options.hpp"

namespace kovra::runtime::runs {
namespace {

using core::Json;
using Kind = MissingJavaName::Kind;

// In each pattern the single capturing group is the missing name; other groups are non-capturing,
// so PartialMatch fills one argument.
struct JavaMissingPatterns {
  RE2 package{
      R"re(error: package ([A-Za-z_$][A-Za-z0-9_$]*(?:\.[A-Za-z_$][A-Za-z0-9_$]*)*) does not exist)re",
      pattern_options()};
  // The line javac writes under "cannot find symbol"; a method or a static member names no class.
  RE2 symbol{R"re(^\s*symbol:\s+(?:class|interface|enum|variable) ([A-Za-z_$][A-Za-z0-9_$]*)\s*$)re",
             pattern_options()};
  RE2 class_file{R"re(class file for ([A-Za-z_$][A-Za-z0-9_$.]*) not found)re", pattern_options()};
  RE2 not_found{R"re(java\.lang\.ClassNotFoundException: ([A-Za-z_$][A-Za-z0-9_$.]*))re", pattern_options()};
  // Allows slashes as well as dots, because the JVM prints this error with the internal name, such
  // as org/h2/Driver.
  RE2 no_definition{R"re(java\.lang\.NoClassDefFoundError: ([A-Za-z_$][A-Za-z0-9_$/.]*))re",
                    pattern_options()};
};

// The patterns are compiled on the first call and shared afterwards; initialization of a local
// static is thread-safe.
const JavaMissingPatterns& java_missing_patterns() {
  static const JavaMissingPatterns kPatterns;
  return kPatterns;
}

// The view points into the scanned output, so callers copy it into a string before keeping it.
std::string_view piece_text(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// The package a binary class name lies in ("" for the unnamed package).
std::string_view package_of(std::string_view binary) {
  const std::size_t dot = binary.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : binary.substr(0, dot);
}

// The simple name of a binary class name: "a.b.Outer$Inner" gives "Inner".
std::string_view simple_name_of(std::string_view binary) {
  const std::size_t cut = binary.find_last_of(".$");
  return cut == std::string_view::npos ? binary : binary.substr(cut + 1);
}

bool provides(const std::vector<std::string>& classes, const MissingJavaName& missing) {
  switch (missing.kind) {
    case Kind::kPackage:
      // The comparison is exact: org.h2.Driver lies in org.h2, so it does not provide the package
      // org.
      return std::ranges::any_of(classes,
                                 [&](const std::string& c) { return package_of(c) == missing.name; });
    case Kind::kSimpleName:
      return std::ranges::any_of(classes,
                                 [&](const std::string& c) { return simple_name_of(c) == missing.name; });
    case Kind::kClass:
      return std::ranges::find(classes, missing.name) != classes.end();
  }
  return false;
}

}  // namespace

std::vector<MissingJavaName> missing_java_names(std::string_view output) {
  const JavaMissingPatterns& p = java_missing_patterns();
  std::vector<MissingJavaName> names;
  const auto note = [&names](Kind kind, std::string name) {
    MissingJavaName found{kind, std::move(name)};
    // A linear search over the vector drops repeats while keeping the order of first appearance,
    // which names_from_jars passes on to its result.
    if (std::ranges::find(names, found) == names.end()) names.push_back(std::move(found));
  };
  for (const std::string_view line : output_lines(output)) {
    const re2::StringPiece text(line.data(), line.size());
    re2::StringPiece name;
    if (RE2::PartialMatch(text, p.package, &name)) note(Kind::kPackage, std::string(piece_text(name)));
    if (RE2::PartialMatch(text, p.symbol, &name)) note(Kind::kSimpleName, std::string(piece_text(name)));
    if (RE2::PartialMatch(text, p.class_file, &name) || RE2::PartialMatch(text, p.not_found, &name)) {
      note(Kind::kClass, std::string(piece_text(name)));
    }
    if (RE2::PartialMatch(text, p.no_definition, &name)) {
      std::string binary(piece_text(name));
      // Turns org/h2/Driver into org.h2.Driver, so that it equals the name a
      // ClassNotFoundException gives for the same class and the two become one entry.
      std::ranges::replace(binary, '/', '.');
      note(Kind::kClass, std::move(binary));
    }
  }
  return names;
}

Json names_from_jars(const ProjectSpace& project, const std::vector<std::string>& jars,
                     const std::vector<MissingJavaName>& missing, const std::set<std::string>& own_classes,
                     std::size_t limit) {
  Json found = Json::array();
  // Each archive's classes once read; an archive that cannot be read holds none.
  std::map<std::string, std::vector<std::string>, std::less<>> read;
  // Returns a reference into the map to avoid copying class lists; later insertions into a
  // std::map leave it valid.
  const auto classes_of = [&](const std::string& jar) -> const std::vector<std::string>& {
    auto known = read.find(jar);
    if (known == read.end()) {
      auto classes = read_jar_classes(project, jar);
      // A failed read is stored as an empty list, so the same archive is not tried again for the
      // next name.
      known = read.emplace(jar, classes ? std::move(*classes) : std::vector<std::string>()).first;
    }
    return known->second;
  };
  for (const MissingJavaName& name : missing) {
    // Tested before any archive is touched, so a limit of 0 reads nothing.
    if (found.size() >= limit) break;
    // The project's own class, missing an import between its own packages.
    if (name.kind == Kind::kSimpleName && own_classes.contains(name.name)) continue;
    for (const std::string& jar : jars) {
      // Archives are read only when the search reaches them; the break below leaves later ones
      // unread unless another name needs them.
      if (!provides(classes_of(jar), name)) continue;
      found.push_back({{"name", name.name}, {"jar", jar}});
      break;
    }
  }
  return found;
}

}  // namespace kovra::runtime::runs
