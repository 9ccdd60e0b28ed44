/*
 * Decides from path text alone which language a file has, whether it is a test and whether it may
 * be a source, and checks Java class names. The last two cut their text into parts with all_parts
 * and need every part to pass; the first two look at the start or the end of the text. Nothing is
 * kept between calls.
 */
#include "runtime/kinds/standard_paths.hpp"

#include <array>
#include <string>
#include <utility>

#include "runtime/scan/standard_languages.hpp"

namespace kovra::runtime {
namespace {

// Calls visit(part) for every piece between separators, empty pieces included; stops at the first
// piece for which visit returns false and reports whether every piece passed.
template <typename Visit>
bool all_parts(std::string_view text, char separator, Visit&& visit) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t cut = text.find(separator, start);
    // With no separator left, `cut` is npos, which substr takes as "to the end". An empty text is
    // still visited once, as one empty part.
    if (!visit(text.substr(start, cut == std::string_view::npos ? cut : cut - start))) return false;
    if (cut == std::string_view::npos) return true;
    start = cut + 1;
  }
}

}  // namespace

std::optional<std::string_view> language_for_path(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  const std::string_view tail = dot == std::string_view::npos ? path : path.substr(dot + 1);
  // The longest listed extension has four letters; anything longer cannot match.
  if (tail.empty() || tail.size() > 4) return std::nullopt;
  std::string lowered(tail);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kExtensions{{
      {"h", "cpp"},
      {"cc", "cpp"},
      {"hh", "cpp"},
      {"cpp", "cpp"},
      {"cxx", "cpp"},
      {"hpp", "cpp"},
      {"hxx", "cpp"},
      {"py", "python"},
      {"pyi", "python"},
      {"java", "java"},
  }};
  for (const auto& [extension, language] : kExtensions) {
    if (lowered == extension) return language;
  }
  return std::nullopt;
}

bool is_test_path(std::string_view path) {
  if (path.size() >= 6 && path.starts_with("tests/")) return true;
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "test_" has five characters and is the shortest name that can match; "Test.java" has nine.
  if (name.size() < 5) return false;
  return name.starts_with("test_") || (name.size() >= 9 && name.ends_with("Test.java")) ||
         (name.starts_with("Test") && name.ends_with(".java"));
}

bool is_safe_source_path(std::string_view path) {
  if (path.empty() || path.size() > kSafeSourcePathMaxBytes) return false;
  // The explicit length 3 is needed: without it the view would end at the NUL, and NUL would not
  // be searched for.
  if (path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
  return all_parts(path, '/', [](std::string_view part) {
    // An empty part stands for a leading, trailing or doubled "/". It must be refused before
    // front() is called below, which needs at least one character.
    if (part.empty() || part == "." || part == "..") return false;
    if (part.front() == '-' || part.front() == '@') return false;
    return part != "node_modules" && part != "target";
  });
}

bool is_java_class_name(std::string_view text) {
  return all_parts(text, '.', [](std::string_view part) { return is_java_identifier(part); });
}

}  // namespace kovra::runtime
