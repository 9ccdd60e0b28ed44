// Project Space scan figures, each beside its floor measured in the same run on the same tree:
//   floor   `find <root> -type f -print0 | xargs -0 sha256sum`: every file opened, read and hashed
//   cold    the first scan of a freshly opened project (every file read, hashed and cut)
//   warm    a rescan of the unchanged project (what the page does every two seconds): the median
//           and the slowest of all rescans of the run, each followed by its own floor, a status of
//           every listed file on one thread
//   reopen  the first scan of the unchanged project opened again, its cuts kept from the open before
//           (in a store folder of the run's own), beside the same floor; its catalogue must be the
//           cold scan's
//   memory  peak resident memory of a process doing one cold scan, beside the floor pipeline's
//   stable  the sections (syntax units and whole-file fallbacks) of every cold scan of the run, which
//           must not change with the load
//   refusal the scan of a project with more files than a catalogue may hold, which is refused,
//           beside its floor: the listing of the same project alone (list_project_files), and
//           beside the listing plus what the message order needs after it (every listed file
//           opened, 2,049 read whole, on the scan's threads)
//   first   the first scan in a fresh process of a tree of many small JS/TS files, beside its parse
//           floor: in a fresh process of its own, every listed file read, hashed and cut once on as
//           many threads as the scan uses, made before its clock starts; fresh processes by turns
// Usage: bench_scan [folder [over-limit folder [small-files folder]]], or bench_scan --first-only
// [small-files folder] for the first-scan figure alone   (defaults: a generated tree
// of 2,000 source files, one of 2,600 small ones for the refusal, and 1,500 small JS/TS sources
// copied from ui/node_modules, in new folders under $TMPDIR, removed afterwards). A real folder must
// satisfy the scan's limits (4,096 listed files, 2,048 catalogued, no folder the path rule refuses);
// the over-limit folder must list at most 4,096 files and catalogue more than 2,048.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/hash.hpp"
#include "core/unique_fd.hpp"
#include "runtime/scan/project_scan.hpp"
#include "runtime/scan/source_catalogue.hpp"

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

// `files` source files in 40 × 7 folders; their sizes vary from `smallest` to `smallest` + `spread`.
void generate(const fs::path& root, int files = 2'000, std::size_t smallest = 10'000,
              std::size_t spread = 40'000) {
  static const char* kExtensions[] = {".py", ".ts", ".js", ".cpp", ".java", ".rs", ".css"};
  for (int i = 0; i < files; ++i) {
    const int kind = i % 7;
    const std::size_t size = smallest + static_cast<std::size_t>(i * 7919) % spread;
    const fs::path dir = root / ("pkg" + std::to_string(i % 40)) / ("mod" + std::to_string(i % 7));
    fs::create_directories(dir);
    std::ofstream out(dir / ("file" + std::to_string(i) + kExtensions[kind]), std::ios::binary);
    out << make_file(kind, i, size);
  }
}

struct TreeSize {
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
};

TreeSize tree_size(const fs::path& root) {
  TreeSize size;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      ++size.files;
      size.bytes += entry.file_size();
    }
  }
  return size;
}

struct Run {
  double ms = 0;
  long peak_kb = 0;
  bool ok = false;
};

// Runs argv as a child process and measures its wall time; with `memory`, also its peak resident
// memory, the largest of the child and every process it waited for. That figure comes from
// /usr/bin/time, a small process of its own: a child forked from this one would inherit this
// process's high-water mark.
Run run_child(std::vector<std::string> args, bool memory = false) {
  const std::string report =
      (fs::temp_directory_path() / ("kovra-bench-rss-" + std::to_string(::getpid()))).string();
  if (memory) args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", report});
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return {};
  Run run{ms_since(start), 0, WIFEXITED(status) && WEXITSTATUS(status) == 0};
  if (memory) {
    std::ifstream in(report);
    in >> run.peak_kb;
    fs::remove(report);
  }
  return run;
}

Run floor_run(const fs::path& root, bool memory = false) {
  return run_child(
      {"/bin/sh", "-c", "find '" + root.string() + "' -type f -print0 | xargs -0 sha256sum > /dev/null"},
      memory);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A folder of its own under $TMPDIR, removed with this object.
class TempFolder {
 public:
  explicit TempFolder(const char* name) {
    std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool same_catalogue(const kovra::runtime::CatalogSnapshot& a, const kovra::runtime::CatalogSnapshot& b) {
  return a.manifest == b.manifest &&
         std::equal(a.entries.begin(), a.entries.end(), b.entries.begin(), b.entries.end(),
                    [](const auto& x, const auto& y) { return *x == *y; });
}

// The paths of a project's listing, relative to its root.
std::vector<std::string> listed_paths(const fs::path& root) {
  std::vector<std::string> paths;
  auto project = kovra::runtime::open_project_root(root.string());
  if (!project) return paths;
  auto listing = kovra::runtime::list_project_files(*project);
  if (!listing) return paths;
  for (const auto& file : listing->files) paths.push_back(file.path);
  return paths;
}

// The least a rescan that checks every file by its status must do: one status per listed file,
// from the root's descriptor, on one thread. Its time in ms; negative when a status failed.
double status_floor_ms(int rootfd, const std::vector<std::string>& paths) {
  const auto start = Clock::now();
  for (const std::string& path : paths) {
    struct stat st {};
    if (::fstatat(rootfd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  }
  return ms_since(start);
}

// Runs `each(i, buffer)` for every i below `count`, spread over `threads` threads (the calling one
// among them) made before the clock starts; `each` returns false for a failure. Its time in ms;
// negative when any call failed.
template <typename Each>
double on_threads_ms(std::size_t count, std::size_t threads, const Each& each) {
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    while (!go.load()) {
    }
    std::vector<char> buffer(1 << 16);
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      if (!each(i, buffer)) failed.store(true);
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  const auto start = Clock::now();
  go.store(true);
  work();
  for (std::thread& helper : helpers) helper.join();
  const double ms = ms_since(start);
  return failed.load() ? -1 : ms;
}

// The least the refusal's message order needs once the listing is known: every listed file opened,
// and the first `read_whole` of them read to their end, spread over `threads` threads made before
// the clock starts. Its time in ms; negative when a file did not open.
double opens_floor_ms(int rootfd, const std::vector<std::string>& paths, std::size_t read_whole,
                      std::size_t threads) {
  return on_threads_ms(paths.size(), threads, [&](std::size_t i, std::vector<char>& buffer) {
    const int fd = ::openat(rootfd, paths[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    if (i < read_whole) {
      while (::read(fd, buffer.data(), buffer.size()) > 0) {
      }
    }
    ::close(fd);
    return true;
  });
}

// The refusal of a project over the catalogue's bound beside the listing alone, and beside the
// listing plus the opens and reads its message order needs (a file that cannot be read is told
// before the refusal, so every listed file is opened and files are read until more than the bound
// are text), medians of rounds taken by turns. Prints its lines; false when the scan was not
// refused as it must be, or a floor failed.
bool refusal_figures(const fs::path& root) {
  constexpr int kRounds = 7;
  const std::vector<std::string> paths = listed_paths(root);
  const kovra::core::UniqueFd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (paths.empty() || !rootfd) return false;
  const std::size_t threads = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
  std::vector<double> listing_ms;
  std::vector<double> opens_ms;
  std::vector<double> refusal_ms;
  std::string message;
  std::size_t listed = 0;
  for (int round = 0; round < kRounds + 1; ++round) {
    auto project = kovra::runtime::open_project_root(root.string());
    if (!project) return false;
    auto start = Clock::now();
    auto listing = kovra::runtime::list_project_files(*project);
    const double listed_in = ms_since(start);
    if (!listing) return false;
    listed = listing->files.size();
    auto fresh = kovra::runtime::open_project_root(root.string());
    if (!fresh) return false;
    start = Clock::now();
    auto scan = kovra::runtime::scan_project_space(*fresh);
    const double refused_in = ms_since(start);
    if (scan) return false;
    message = scan.error();
    const double opened_in =
        opens_floor_ms(rootfd.get(), paths, kovra::runtime::kCatalogueMaxFiles + 1, threads);
    if (opened_in < 0) return false;
    if (round == 0) continue;  // the page cache's warm-up
    listing_ms.push_back(listed_in);
    opens_ms.push_back(opened_in);
    refusal_ms.push_back(refused_in);
  }
  const double floor = median(listing_ms);
  const double opens = median(opens_ms);
  const double refusal = median(refusal_ms);
  std::printf("refusal tree: %s, %zu files listed; the scan's answer: %s\n", root.c_str(), listed,
              message.c_str());
  std::printf("medians of %d rounds:\n", kRounds);
  std::printf("  floor (the listing alone)       %9.2f ms\n", floor);
  std::printf("  opens and reads alone           %9.2f ms  (%zu files opened, %zu read whole, %zu threads)\n",
              opens, paths.size(), std::min(paths.size(), kovra::runtime::kCatalogueMaxFiles + 1), threads);
  std::printf(
      "  refused scan                    %9.2f ms  %6.2fx the floor  (goal: within 1.2x); %.2fx the listing "
      "plus the opens and reads\n",
      refusal, refusal / floor, refusal / (floor + opens));
  return message.starts_with("รายชื่อไฟล์เกินสัญญา API 2048 ไฟล์");
}

// What a cold scan cut: every section, and of them the whole-file fallbacks.
struct Cut {
  std::size_t sections = 0;
  std::size_t fallbacks = 0;
  bool operator==(const Cut&) const = default;
};

Cut cut_of(const kovra::runtime::CatalogSnapshot& snapshot) {
  Cut cut;
  for (const auto& entry : snapshot.entries) {
    cut.sections += entry->sections.size();
    for (const auto& section : entry->sections)
      cut.fallbacks += section.identity == "syntax-invalid-file" ? 1 : 0;
  }
  return cut;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  std::string five;
  in >> one >> five;
  return one + " / " + five;
}

// Up to `count` JS and TS sources of at most `largest` bytes copied from `from` (a node_modules
// folder) into `to`, in their own folders; a folder name the scan leaves out gets a "_" in front.
// The number copied.
std::size_t copy_small_sources(const fs::path& from, const fs::path& to, std::size_t count,
                               std::uintmax_t largest) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(from, fs::directory_options::none, error), end;
       !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    const std::string ext = path.extension().string();
    if (!it->is_regular_file() || it->is_symlink() || path.filename().string().ends_with(".d.ts")) continue;
    if (ext != ".js" && ext != ".mjs" && ext != ".cjs" && ext != ".jsx" && ext != ".ts" && ext != ".tsx")
      continue;
    if (it->file_size() > largest || it.depth() > 15) continue;
    found.push_back(path.lexically_relative(from));
  }
  std::sort(found.begin(), found.end());
  std::size_t copied = 0;
  for (const fs::path& relative : found) {
    if (copied == count) break;
    fs::path target = to;
    for (const fs::path& part : relative) {
      const std::string name = part.string();
      target /= kovra::runtime::is_excluded_name(name) ? "_" + name : name;
    }
    fs::create_directories(target.parent_path());
    if (fs::copy_file(from / relative, target, error) && !error) ++copied;
  }
  return copied;
}

// The scan's threads: as many as it spreads a cold scan over.
std::size_t scan_threads() {
  return std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
}

// The parse floor of a project, in the process that runs it: every listed file read, hashed and cut
// once, on the scan's threads, made before the clock starts. Its time in ms; negative on a failure.
double parse_floor_ms(const fs::path& root) {
  const std::vector<std::string> paths = listed_paths(root);
  const kovra::core::UniqueFd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (paths.empty() || !rootfd) return -1;
  return on_threads_ms(paths.size(), scan_threads(), [&](std::size_t i, std::vector<char>& buffer) {
    const kovra::core::UniqueFd fd(
        ::openat(rootfd.get(), paths[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    thread_local std::string bytes;  // each thread's own, kept from file to file
    bytes.clear();
    for (ssize_t n; (n = ::read(fd.get(), buffer.data(), buffer.size())) > 0;) bytes.append(buffer.data(), n);
    const std::string hash = kovra::core::sha256_label(bytes);
    (void)kovra::runtime::cut_source_file(paths[i], hash, bytes);
    return true;
  });
}

// The children of the fresh-process figures: "--cold", one cold scan and nothing else ("--idle"
// opens the project only, for the process's own footprint); "--first" and "--parse-floor" print
// the time of the process's first scan, or of its parse floor, in ms.
int child_main(const std::string& mode, const std::string& folder) {
  if (mode == "--parse-floor") {
    const double ms = parse_floor_ms(folder);
    std::printf("%.3f\n", ms);
    return ms < 0 ? 1 : 0;
  }
  auto project = kovra::runtime::open_project_root(folder);
  if (!project) return 1;
  if (mode == "--idle") return 0;
  const auto start = Clock::now();
  const bool scanned = kovra::runtime::scan_project_space(*project).has_value();
  if (mode == "--first") std::printf("%.3f\n", ms_since(start));
  return scanned ? 0 : 1;
}

// The time a child printed, or a negative one when it failed.
double child_ms(const std::string& self, const std::string& mode, const fs::path& root) {
  const std::string command = "'" + self + "' " + mode + " '" + root.string() + "'";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  double ms = -1;
  if (std::fscanf(out, "%lf", &ms) != 1) ms = -1;
  return ::pclose(out) == 0 ? ms : -1;
}

// The first scan of a fresh process beside the parse floor of a fresh process, by turns; medians of
// `rounds`. Prints its lines; false when a child failed.
bool first_scan_figures(const std::string& self, const fs::path& root) {
  constexpr int kRounds = 9;
  std::vector<double> floor_ms;
  std::vector<double> first_ms;
  for (int round = 0; round < kRounds + 1; ++round) {
    const double floor = child_ms(self, "--parse-floor", root);
    const double first = child_ms(self, "--first", root);
    if (floor < 0 || first < 0) return false;
    if (round == 0) continue;  // the page cache's warm-up
    floor_ms.push_back(floor);
    first_ms.push_back(first);
  }
  const TreeSize size = tree_size(root);
  const double floor = median(floor_ms);
  const double first = median(first_ms);
  std::printf("small-files tree: %s, %zu files, %.1f MB; medians of %d fresh processes each, by turns:\n",
              root.c_str(), size.files, static_cast<double>(size.bytes) / 1e6, kRounds);
  std::printf("  parse floor (read, hash, cut once on %zu threads made first)  %7.1f ms\n", scan_threads(),
              floor);
  std::printf(
      "  first scan of the process                                 %7.1f ms  %6.2fx the floor  (goal: within "
      "1.15x)\n",
      first, first / floor);
  return true;
}

// The small-files tree of the first-scan figure: `folder` when given, else sources copied from the
// front end's packages into a new folder.
std::optional<fs::path> small_files_tree(const char* folder, std::optional<TempFolder>& generated) {
  if (folder != nullptr) return fs::path(folder);
  generated.emplace("kovra-bench-small");
  if (copy_small_sources(KOVRA_UI_NODE_MODULES, generated->path(), 1'500, 4'096) == 0) {
    std::printf("no JS or TS sources under %s: install the front end's packages first\n",
                KOVRA_UI_NODE_MODULES);
    return std::nullopt;
  }
  return generated->path();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--first-only") {
    // The first-scan figure alone, for measuring a change to it in turns with the tree before.
    std::optional<TempFolder> generated;
    const auto small_files = small_files_tree(argc > 2 ? argv[2] : nullptr, generated);
    if (!small_files) return 1;
    if (generated) std::this_thread::sleep_for(std::chrono::milliseconds(2'100));
    std::printf("load average (1 / 5 min) before: %s\n", load_average().c_str());
    const bool first =
        first_scan_figures(fs::read_symlink("/proc/self/exe").string(), fs::canonical(*small_files));
    std::printf("load average (1 / 5 min) after: %s\n", load_average().c_str());
    return first ? 0 : 1;
  }
  if (argc == 3 && std::string_view(argv[1]).starts_with("--")) return child_main(argv[1], argv[2]);
  fs::path base;
  fs::path over_limit;
  fs::path small_files;
  std::optional<TempFolder> generated;
  std::optional<TempFolder> generated_over_limit;
  std::optional<TempFolder> generated_small;
  if (argc > 1) {
    base = argv[1];
  } else {
    generated.emplace("kovra-bench-scan");
    base = generated->path();
    generate(base);
  }
  if (argc > 2) {
    over_limit = argv[2];
  } else {
    generated_over_limit.emplace("kovra-bench-over");
    over_limit = generated_over_limit->path();
    generate(over_limit, 2'600, 1'000, 3'000);
  }
  if (auto tree = small_files_tree(argc > 3 ? argv[3] : nullptr, generated_small)) {
    small_files = *tree;
  } else {
    return 1;
  }
  if (generated || generated_over_limit || generated_small) {
    // Let status-change times settle, as they have in a project the user is not editing.
    std::this_thread::sleep_for(std::chrono::milliseconds(2'100));
  }
  const fs::path root = fs::canonical(base);
  const TreeSize size = tree_size(root);
  std::printf("tree: %s, %zu files, %.1f MB\n", root.c_str(), size.files,
              static_cast<double>(size.bytes) / 1e6);
  std::printf("load average (1 / 5 min) before: %s, %u cores\n", load_average().c_str(),
              std::thread::hardware_concurrency());

  // One warm-up so every run reads from the page cache; then floor and scan alternate, so both see
  // the same load.
  if (!floor_run(root).ok) return 1;
  constexpr int kRounds = 5;
  constexpr int kWarmRescans = 20;
  std::vector<double> floor_ms;
  std::vector<double> cold_ms;
  std::vector<double> warm_ms;
  std::vector<double> status_ms;  // the rescans' own floor, taken after each rescan
  std::vector<double> reopen_ms;
  const std::vector<std::string> paths = listed_paths(root);
  const kovra::core::UniqueFd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (paths.empty() || !rootfd) return 1;
  std::vector<Cut> cuts;
  std::size_t catalogued = 0;
  bool reopened_alike = true;
  // The store folder of the reopen figure: the first open of the run keeps its cuts there.
  const TempFolder store("kovra-bench-cuts");
  for (int round = 0; round < kRounds; ++round) {
    const Run floor = floor_run(root);
    if (!floor.ok) return 1;
    floor_ms.push_back(floor.ms);
    auto project = kovra::runtime::open_project_root(root.string());
    if (!project) return 1;
    auto start = Clock::now();
    auto cold = kovra::runtime::scan_project_space(*project);
    cold_ms.push_back(ms_since(start));
    if (!cold) {
      std::printf("scan failed: %s\n", cold.error().c_str());
      return 1;
    }
    catalogued = cold->manifest.size();
    cuts.push_back(cut_of(*cold));
    for (int rescan = 0; rescan < kWarmRescans; ++rescan) {
      start = Clock::now();
      auto warm = kovra::runtime::scan_project_space(*project);
      warm_ms.push_back(ms_since(start));
      if (!warm || warm->manifest != cold->manifest) return 1;
      status_ms.push_back(status_floor_ms(rootfd.get(), paths));
      if (status_ms.back() < 0) return 1;
    }
    // The same project opened again, its cuts kept by the open before (in the first round, by an
    // open of its own), beside a floor of its own.
    if (round == 0) {
      auto keeping = kovra::runtime::open_project_root(root.string());
      if (!keeping) return 1;
      kovra::runtime::keep_cuts_between_opens(*keeping, store.path());
      if (!kovra::runtime::scan_project_space(*keeping)) return 1;
    }
    const Run reopen_floor = floor_run(root);
    if (!reopen_floor.ok) return 1;
    floor_ms.push_back(reopen_floor.ms);
    auto reopened = kovra::runtime::open_project_root(root.string());
    if (!reopened) return 1;
    kovra::runtime::keep_cuts_between_opens(*reopened, store.path());
    start = Clock::now();
    auto reopen = kovra::runtime::scan_project_space(*reopened);
    reopen_ms.push_back(ms_since(start));
    if (!reopen) return 1;
    reopened_alike =
        reopened_alike && same_catalogue(*reopen, *cold) && reopened->scan_cache->files_cut() == 0;
  }
  // Peak memory: fresh processes, so that nothing of the runs above counts.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const Run floor_memory = floor_run(root, true);
  const Run idle = run_child({self, "--idle", root.string()}, true);
  const Run scan_memory = run_child({self, "--cold", root.string()}, true);
  if (!floor_memory.ok || !idle.ok || !scan_memory.ok) return 1;

  const double floor_median = median(floor_ms);
  const double cold_median = median(cold_ms);
  const double warm_median = median(warm_ms);
  const double warm_slowest = *std::max_element(warm_ms.begin(), warm_ms.end());
  const double status_median = median(status_ms);
  const double status_slowest = *std::max_element(status_ms.begin(), status_ms.end());
  const double reopen_median = median(reopen_ms);
  std::printf("catalogued: %zu files; sections (whole-file fallbacks) per cold scan:", catalogued);
  for (const Cut& cut : cuts) std::printf(" %zu (%zu)", cut.sections, cut.fallbacks);
  std::printf("%s\n", std::all_of(cuts.begin(), cuts.end(), [&](const Cut& cut) { return cut == cuts[0]; })
                          ? " (the same in every scan)"
                          : " (CHANGED between scans)");
  std::printf("medians of %d rounds (cold, reopen), %zu floors taken beside them, and %d rescans (warm):\n",
              kRounds, floor_ms.size(), kRounds * kWarmRescans);
  std::printf("  floor (find | xargs sha256sum)  %9.1f ms\n", floor_median);
  std::printf("  cold scan                       %9.1f ms  %6.2fx the floor  (goal: within 3x)\n",
              cold_median, cold_median / floor_median);
  std::printf(
      "  warm rescan                     %9.2f ms  %6.3fx the floor  (%.2f ms per 2,000 files; goal: under "
      "10)\n",
      warm_median, warm_median / floor_median,
      warm_median * 2'000.0 / static_cast<double>(std::max<std::size_t>(size.files, 1)));
  std::printf("  warm rescan, slowest            %9.2f ms  (goal: under 10)\n", warm_slowest);
  std::printf(
      "  a status of every file, alone   %9.2f ms  (slowest %.2f ms: the rescan's own floor, one thread, "
      "taken "
      "after each rescan)\n",
      status_median, status_slowest);
  std::printf(
      "  reopen, cuts kept               %9.1f ms  %6.2fx the floor  (goal: within 1.5x; catalogue %s)\n",
      reopen_median, reopen_median / floor_median,
      reopened_alike ? "the cold scan's, nothing cut" : "NOT the cold scan's, or files cut");
  std::printf("  peak memory, floor pipeline     %9.1f MB\n",
              static_cast<double>(floor_memory.peak_kb) / 1024);
  std::printf(
      "  peak memory, cold scan process  %9.1f MB  %6.2fx the floor  (%.1f MB above the same process idle)\n",
      static_cast<double>(scan_memory.peak_kb) / 1024,
      static_cast<double>(scan_memory.peak_kb) / static_cast<double>(floor_memory.peak_kb),
      static_cast<double>(scan_memory.peak_kb - idle.peak_kb) / 1024);
  const bool refused = refusal_figures(fs::canonical(over_limit));
  const bool first = first_scan_figures(self, fs::canonical(small_files));
  std::printf("load average (1 / 5 min) after: %s\n", load_average().c_str());
  return refused && reopened_alike && first ? 0 : 1;
}
