// The reading of a failed TypeScript build's output with any bytes: the diagnostics stay within
// their bounds (32 kept, 8 distinct related paths, each of the catalogue), and every path the output
// reported is a safe relative path below the project's folder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/node/compiler_error_lines.hpp"
#include "runtime/node/reported_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace runtime = kovra::runtime;
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> snapshot = {"web/src/main.ts", "web/tsconfig.json", "web/src/a.tsx"};
  const runtime::CompilerDiagnostics read = runtime::read_compiler_diagnostics(output, "web/", snapshot);
  if (read.diagnostics.size() > runtime::kCompilerDiagnosticsKept) std::abort();
  if (read.related_paths.size() > runtime::kRelatedPathsMax) std::abort();
  for (const std::string& path : read.related_paths) {
    if (std::count(read.related_paths.begin(), read.related_paths.end(), path) != 1) std::abort();
    if (std::find(snapshot.begin(), snapshot.end(), path) == snapshot.end()) std::abort();
  }
  for (const auto& diagnostic : read.diagnostics) {
    if (!diagnostic.contains("reported_path")) continue;
    if (!runtime::is_safe_relative_path(diagnostic["reported_path"].get<std::string>())) std::abort();
  }
  if (!read.diagnostics.empty() && !runtime::has_compiler_error_line(output)) std::abort();
  return 0;
}
