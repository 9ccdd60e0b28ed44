#include "runtime/runs/unrun_tests.hpp"

#include <re2/re2.h>

#include <vector>

#include "runtime/kinds/standard_project.hpp"
#include "runtime/runs/output_lines.hpp"
#include "runtime/text/pattern_options.hpp"

namespace kovra::runtime::runs {
namespace {

using core::Json;

struct UnrunTestsPatterns {
  // Printed by the Test's scripts before any test runs: `print('Kovra unittest cases:', n)` and
  // `print("Kovra unittest cases: %d" % n)`.
  RE2 no_cases{R"re(^Kovra unittest cases: 0\s*$)re", pattern_options()};
  RE2 not_importable{R"re(^ImportError: Start directory is not importable: '(.*)'\s*$)re", pattern_options()};
  RE2 no_pytest{R"re(No module named '_?pytest(?:'|\.))re", pattern_options()};
  RE2 imports_pytest{R"re((?m)^\s*(?:import|from)\s+_?pytest\b)re", pattern_options()};
  RE2 test_function{R"re((?m)^(?:async\s+)?def\s+test)re", pattern_options()};
};

const UnrunTestsPatterns& unrun_tests_patterns() {
  static const UnrunTestsPatterns kPatterns;
  return kPatterns;
}

re2::StringPiece piece(std::string_view text) { return {text.data(), text.size()}; }

// `written` (as unittest printed the start folder, absolute or from the project root) as a folder of
// the project: "." for the root itself.
std::string project_folder(std::string_view written, std::string_view root) {
  std::string_view rest = written;
  if (!root.empty() && rest.starts_with(root)) {
    rest.remove_prefix(root.size());
    if (!rest.empty() && rest.front() != '/') return std::string(written);
  }
  while (rest.starts_with("./") || rest.starts_with('/')) rest.remove_prefix(rest.front() == '.' ? 2 : 1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return rest.empty() || rest == "." ? std::string(".") : std::string(rest);
}

// The test sources discovery looks at below `folder`: `test_*.py` files, in scan order.
std::vector<std::string> test_sources(const CatalogSnapshot& scan, const std::string& folder) {
  std::vector<std::string> sources;
  for (const FileHash& file : scan.manifest) {
    const std::string& path = file.path;
    if (folder != "." && !path.starts_with(folder + "/")) continue;
    const std::size_t slash = path.rfind('/');
    const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.starts_with("test_") && name.ends_with(".py")) sources.push_back(path);
  }
  return sources;
}

}  // namespace

std::optional<UnrunTestsSign> unrun_tests_sign(std::string_view test_output) {
  const UnrunTestsPatterns& p = unrun_tests_patterns();
  // Modules that failed to import pytest are counted as tests (each an error), so no line says none.
  if (RE2::PartialMatch(piece(test_output), p.no_pytest)) return UnrunTestsSign{kTestsWrittenForPytest, {}};
  for (std::string_view line : output_lines(test_output)) {
    std::string folder;
    if (RE2::FullMatch(piece(line), p.not_importable, &folder))
      return UnrunTestsSign{kTestsStartNotImportable, std::move(folder)};
    if (RE2::FullMatch(piece(line), p.no_cases)) return UnrunTestsSign{kTestsNoneFound, {}};
  }
  return std::nullopt;
}

bool written_for_pytest(std::string_view source) {
  const UnrunTestsPatterns& p = unrun_tests_patterns();
  return RE2::PartialMatch(piece(source), p.imports_pytest) ||
         RE2::PartialMatch(piece(source), p.test_function);
}

std::optional<Json> unrun_tests(const ProjectSpace& project, const CatalogSnapshot& scan,
                                std::string_view test_output) {
  const std::optional<UnrunTestsSign> sign = unrun_tests_sign(test_output);
  if (!sign) return std::nullopt;
  std::string folder;
  if (sign->kind == kTestsStartNotImportable) {
    folder = project_folder(sign->folder, project.root);
  } else {
    std::vector<std::string> python;
    for (const FileHash& file : scan.manifest)
      if (file.path.ends_with(".py")) python.push_back(file.path);
    folder = python_test_folder(python);
  }
  Json named = Json::array();
  std::size_t count = 0;
  std::size_t read = 0;
  for (const std::string& path : test_sources(scan, folder)) {
    if (read++ == kTestSourcesRead) break;
    // A source that cannot be read now is simply not counted: the reading only adds to what is said.
    auto file = preview_file(project, project.id, path);
    if (!file || !written_for_pytest(file->content)) continue;
    if (named.size() < kPytestFilesNamed) named.push_back(path);
    ++count;
  }
  return Json{{"kind", sign->kind},
              {"folder", folder},
              {"pytest_files", std::move(named)},
              {"pytest_file_count", count}};
}

}  // namespace kovra::runtime::runs
