// The project path rule and the writer's plan checks with any bytes: the bytes as one path, then
// their lines as the paths of a plan of new files (import) and of a create plan (apply). Whatever
// they accept is a relative path without a ".." or "." component, an empty component, a NUL, a
// backslash or a leading "/", so no accepted plan can name a file outside its project.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.hpp"
#include "runtime/files/plan_validation.hpp"

namespace {

void expect_inside_the_project(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos ||
      path.find('\\') != std::string_view::npos)
    std::abort();
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component = path.substr(start, slash - start);
    if (component.empty() || component == "." || component == "..") std::abort();
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace runtime = kovra::runtime;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (runtime::is_safe_project_path(text)) expect_inside_the_project(text);

  std::vector<runtime::PlanFile> files;
  std::size_t start = 0;
  while (start <= text.size() && files.size() < 64) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string content = "x";
    files.push_back(runtime::PlanFile{std::string(text.substr(start, end - start)), content,
                                      kovra::core::sha256_label(content), std::nullopt});
    start = end + 1;
  }
  for (bool import : {true, false}) {
    const auto checked = import ? runtime::validate_import_plan(files) : runtime::validate_apply_plan(files);
    if (!checked) continue;
    for (const auto& file : files) expect_inside_the_project(file.relative_path);
  }
  return 0;
}
