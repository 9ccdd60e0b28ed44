// The project writer against a plain copy of the same bytes.
//
//   bench_writer [folder] [repetitions]
//
// Scenario A: 200 new files of 1 KB to 1 MB (log-uniform, half of them in sub-folders), written by
// secure_apply in create mode (the plan-size check is not in the way: it bounds plans, not the
// writer). Scenario B: a plan within the plan limit, 200 existing files of 1 KB to 14 KB replaced by
// apply_plan_files. Each is compared with two floors for the same bytes: writing each file and
// fsyncing it and its folder from this process (in B over the existing files, in place), and `cp -r`
// into a new folder followed by `sync -f`.
// Prints the median of the repetitions.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "runtime/files/writer.hpp"

namespace {

namespace stdfs = std::filesystem;
using kovra::runtime::PlanFile;
using Clock = std::chrono::steady_clock;

std::vector<PlanFile> make_files(std::uint64_t seed, std::size_t min_bytes, std::size_t max_bytes,
                                 bool modify) {
  std::mt19937_64 random(seed);
  std::vector<PlanFile> files;
  const double lo = std::log(static_cast<double>(min_bytes)), hi = std::log(static_cast<double>(max_bytes));
  std::uniform_real_distribution<double> size(lo, hi);
  for (int i = 0; i < 200; ++i) {
    PlanFile f;
    f.relative_path = (i % 2 ? "src/part" + std::to_string(i % 8) + "/" : std::string()) + "file" +
                      std::to_string(i) + ".txt";
    f.content.resize(static_cast<std::size_t>(std::exp(size(random))));
    for (char& c : f.content) c = static_cast<char>('a' + random() % 26);
    f.content_hash = kovra::core::sha256_label(f.content);
    if (modify) f.original_content_hash = kovra::core::sha256_label("old " + f.relative_path);
    files.push_back(std::move(f));
  }
  return files;
}

void write_plain(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

void fsync_path(const stdfs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) std::abort();
  if (::fsync(fd) != 0) std::abort();
  ::close(fd);
}

// The floor: every file created, written and flushed, then every folder flushed.
double plain_copy_seconds(const stdfs::path& root, const std::vector<PlanFile>& files) {
  const auto start = Clock::now();
  stdfs::create_directories(root);
  std::set<stdfs::path> folders{root, root.parent_path()};
  for (const auto& f : files) {
    const stdfs::path path = root / f.relative_path;
    if (folders.insert(path.parent_path()).second) {
      stdfs::create_directories(path.parent_path());
      for (auto p = path.parent_path(); p != root; p = p.parent_path()) folders.insert(p.parent_path());
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < f.content.size()) {
      ssize_t n = ::write(fd, f.content.data() + done, f.content.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) std::abort();
    ::close(fd);
  }
  for (const auto& folder : folders) fsync_path(folder, O_RDONLY | O_DIRECTORY);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double cp_sync_seconds(const stdfs::path& source, const stdfs::path& target) {
  const std::string command =
      "cp -r '" + source.string() + "' '" + target.string() + "' && sync -f '" + target.string() + "'";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::abort();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

kovra::runtime::ProjectRoot open_root(const stdfs::path& root) {
  auto identity = kovra::runtime::open_project_root_handle(root.string());
  if (!identity) std::abort();
  return {root.string(), *identity};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Figures {
  std::vector<double> writer, plain, cp;
};

void report(const char* name, std::size_t bytes, const Figures& f) {
  const double w = median(f.writer), p = median(f.plain), c = median(f.cp);
  std::printf("%s: %.1f MB in 200 files\n", name, static_cast<double>(bytes) / 1e6);
  std::printf("  writer            %8.1f ms\n", w * 1e3);
  std::printf("  write+fsync floor %8.1f ms   writer/floor = %.2f\n", p * 1e3, w / p);
  std::printf("  cp -r + sync -f   %8.1f ms   writer/cp    = %.2f\n", c * 1e3, w / c);
}

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path base = argc > 1 ? stdfs::path(argv[1]) : stdfs::temp_directory_path();
  const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::string pattern = (base / "kovra-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const stdfs::path work = stdfs::canonical(pattern);

  for (bool modify : {false, true}) {
    const auto files =
        modify ? make_files(2, 1024, 14 * 1024, true) : make_files(1, 1024, 1024 * 1024, false);
    std::size_t bytes = 0;
    for (const auto& f : files) bytes += f.content.size();
    const stdfs::path source = work / "source";
    for (const auto& f : files) write_plain(source / f.relative_path, f.content);
    Figures figures;
    for (int r = 0; r < repetitions; ++r) {
      const stdfs::path project = work / ("project" + std::to_string(r));
      stdfs::create_directories(project);
      if (modify) {
        for (const auto& f : files) write_plain(project / f.relative_path, "old " + f.relative_path);
        ::sync();
      }
      const auto root = open_root(project);
      const auto start = Clock::now();
      auto result = modify ? kovra::runtime::apply_plan_files(root, files, nullptr)
                           : kovra::runtime::secure_apply(root, files, nullptr);
      figures.writer.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      if (!result) {
        std::fprintf(stderr, "writer failed: %s\n", result.error().message.c_str());
        return 1;
      }
      // In B the floor overwrites the same existing files in place, as a writer without atomic replace would.
      if (modify) {
        for (const auto& f : files)
          write_plain(work / ("plain" + std::to_string(r)) / f.relative_path, "old");
        ::sync();
      }
      figures.plain.push_back(plain_copy_seconds(work / ("plain" + std::to_string(r)), files));
      figures.cp.push_back(cp_sync_seconds(source, work / ("cp" + std::to_string(r))));
      stdfs::remove_all(project);
      stdfs::remove_all(work / ("plain" + std::to_string(r)));
      stdfs::remove_all(work / ("cp" + std::to_string(r)));
    }
    stdfs::remove_all(source);
    report(modify ? "B: replace 200 files within the plan limit" : "A: create 200 files of 1 KB to 1 MB",
           bytes, figures);
  }
  stdfs::remove_all(work);
  return 0;
}
