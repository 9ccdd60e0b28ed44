// Project Space scan figures on a generated tree of 2,000 source files in mixed languages (~60 MB):
//   floor  `find <root> -type f -print0 | xargs -0 sha256sum` over the same files
//   cold   the first scan of a freshly opened project (every file read, hashed and cut)
//   warm   a rescan of the unchanged project (what the page does every two seconds)
// Usage: bench_scan [folder]   (default: a new folder under $TMPDIR, removed afterwards)
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/scan/project_scan.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string python_block(int i) {
  return "def handler_" + std::to_string(i) +
         "(request, limit=10):\n"
         "    \"\"\"Serve one request.\"\"\"\n"
         "    total = 0\n"
         "    for item in request.items[:limit]:\n"
         "        if item.price > 100:\n"
         "            total += item.price * 0.9\n"
         "        else:\n"
         "            total += item.price\n"
         "    return {'total': total, 'count': len(request.items)}\n\n";
}
std::string typescript_block(int i) {
  return "export function compute" + std::to_string(i) +
         "(values: number[], scale?: number): number {\n"
         "  const factor = scale ?? 1;\n"
         "  return values.filter((v) => v > 0).reduce((sum, v) => sum + v * factor, 0);\n"
         "}\n"
         "export class Store" +
         std::to_string(i) +
         " {\n  private items: Map<string, number> = new Map();\n"
         "  add(key: string, value: number): void { this.items.set(key, value); }\n"
         "  get(key: string): number | undefined { return this.items.get(key); }\n}\n\n";
}
std::string javascript_block(int i) {
  return "export function render" + std::to_string(i) +
         "(list, target) {\n"
         "  const html = list.map((item) => `<li>${item.name}</li>`).join('');\n"
         "  target.innerHTML = '<ul>' + html + '</ul>';\n"
         "  return list.length;\n"
         "}\n\n";
}
std::string cpp_block(int i) {
  return "int compute_" + std::to_string(i) +
         "(const std::vector<int>& values, int scale) {\n"
         "  int total = 0;\n"
         "  for (int v : values) {\n"
         "    if (v > 0) total += v * scale;\n"
         "  }\n"
         "  return total;\n"
         "}\n\n";
}
std::string java_block(int i) {
  return "  public int compute" + std::to_string(i) +
         "(java.util.List<Integer> values, int scale) {\n"
         "    int total = 0;\n"
         "    for (int v : values) { if (v > 0) { total += v * scale; } }\n"
         "    return total;\n"
         "  }\n\n";
}
std::string rust_block(int i) {
  return "pub fn compute_" + std::to_string(i) +
         "(values: &[i64], scale: i64) -> i64 {\n"
         "    values.iter().filter(|v| **v > 0).map(|v| v * scale).sum()\n"
         "}\n\n";
}
std::string css_block(int i) {
  return ".card-" + std::to_string(i) +
         " { display: flex; padding: 4px 8px; color: #333; }\n"
         ".card-" +
         std::to_string(i) + ":hover { color: #000; }\n";
}

// About `target` bytes of one language's source.
std::string make_file(int kind, int seed, std::size_t target) {
  std::string text;
  if (kind == 4) text = "public class C" + std::to_string(seed) + " {\n";
  if (kind == 3) text = "#include <vector>\n\n";
  for (int i = 0; text.size() < target; ++i) {
    switch (kind) {
      case 0:
        text += python_block(i);
        break;
      case 1:
        text += typescript_block(i);
        break;
      case 2:
        text += javascript_block(i);
        break;
      case 3:
        text += cpp_block(i);
        break;
      case 4:
        text += java_block(i);
        break;
      case 5:
        text += rust_block(i);
        break;
      default:
        text += css_block(i);
        break;
    }
  }
  if (kind == 4) text += "}\n";
  return text;
}

void generate(const fs::path& root) {
  static const char* kExtensions[] = {".py", ".ts", ".js", ".cpp", ".java", ".rs", ".css"};
  for (int i = 0; i < 2'000; ++i) {
    const int kind = i % 7;
    // Sizes vary from 10 KB to 50 KB, 30 KB on average.
    const std::size_t size = 10'000 + static_cast<std::size_t>((i * 7919) % 40'000);
    const fs::path dir = root / ("pkg" + std::to_string(i % 40)) / ("mod" + std::to_string(i % 7));
    fs::create_directories(dir);
    std::ofstream out(dir / ("file" + std::to_string(i) + kExtensions[kind]), std::ios::binary);
    out << make_file(kind, i, size);
  }
}

std::uintmax_t tree_bytes(const fs::path& root) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base;
  bool remove = false;
  if (argc > 1) {
    base = argv[1];
  } else {
    std::string pattern = (fs::temp_directory_path() / "kovra-bench-scan-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    base = pattern;
    remove = true;
  }
  const fs::path root = fs::canonical(base);
  if (fs::is_empty(root)) generate(root);
  std::printf("tree: 2,000 files, %.1f MB in %s\n", static_cast<double>(tree_bytes(root)) / 1e6,
              root.c_str());
  // Let status-change times settle, as they have in a project the user is not editing.
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));

  const std::string floor_command =
      "find '" + root.string() + "' -type f -print0 | xargs -0 sha256sum > /dev/null";
  // One warm-up so every run reads from the page cache.
  if (std::system(floor_command.c_str()) != 0) return 1;
  auto start = Clock::now();
  if (std::system(floor_command.c_str()) != 0) return 1;
  const double floor_ms = ms_since(start);

  double list_ms = 0;
  {
    auto project = kovra::runtime::open_project_root(root.string());
    if (!project) return 1;
    for (int round = 0; round < 3; ++round) {
      start = Clock::now();
      if (!kovra::runtime::list_project_files(*project)) return 1;
      const double this_list = ms_since(start);
      list_ms = round == 0 || this_list < list_ms ? this_list : list_ms;
    }
  }
  double cold_ms = 0;
  double warm_ms = 0;
  for (int round = 0; round < 3; ++round) {
    auto project = kovra::runtime::open_project_root(root.string());
    if (!project) return 1;
    start = Clock::now();
    auto cold = kovra::runtime::scan_project_space(*project);
    const double this_cold = ms_since(start);
    if (!cold) {
      std::printf("scan failed: %s\n", cold.error().c_str());
      return 1;
    }
    start = Clock::now();
    auto warm = kovra::runtime::scan_project_space(*project);
    const double this_warm = ms_since(start);
    if (!warm || warm->manifest != cold->manifest) return 1;
    cold_ms = round == 0 || this_cold < cold_ms ? this_cold : cold_ms;
    warm_ms = round == 0 || this_warm < warm_ms ? this_warm : warm_ms;
    if (round == 0) {
      std::size_t fallback = 0;
      for (const auto& entry : cold->entries) {
        for (const auto& section : entry->sections)
          fallback += section.identity == "syntax-invalid-file" ? 1 : 0;
      }
      std::printf("catalogued: %zu files, %zu cut into the syntax fallback\n", cold->manifest.size(),
                  fallback);
    }
  }
  std::printf("floor (find | xargs sha256sum): %8.1f ms\n", floor_ms);
  std::printf("listing alone (walk and stats):  %8.1f ms\n", list_ms);
  std::printf("cold scan:                      %8.1f ms  (%.2fx the floor)\n", cold_ms, cold_ms / floor_ms);
  std::printf("warm rescan:                    %8.1f ms  (%.3fx the floor)\n", warm_ms, warm_ms / floor_ms);
  if (remove) fs::remove_all(base);
  return 0;
}
