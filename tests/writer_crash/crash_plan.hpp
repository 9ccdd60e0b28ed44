// The plan of the crash test, computed the same way by the child that applies it and by the test
// that checks what a kill left behind.
#pragma once
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "runtime/files/plan_validation.hpp"

namespace kovra::runtime::crash {

inline constexpr int kPlanFiles = 50;

struct CrashPlan {
  std::vector<PlanFile> files;
  // Per file: the bytes on disk before the write, or nothing for a file the plan creates.
  std::vector<std::optional<std::string>> originals;
  // Folders the plan's files live in, relative to the root ("" for the root itself).
  std::vector<std::string> folders;
};

inline std::string text_of(std::uint64_t seed, std::size_t bytes) {
  std::mt19937_64 random(seed);
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\n";
  std::string out(bytes, ' ');
  for (char& c : out) c = kAlphabet[random() % (sizeof kAlphabet - 1)];
  return out;
}

// One run in four creates its files in new folders; the others replace existing files.
inline bool creates(std::uint64_t seed) { return seed % 4 == 3; }

inline CrashPlan make_crash_plan(std::uint64_t seed) {
  CrashPlan plan;
  const bool create_mode = creates(seed);
  plan.folders =
      create_mode ? std::vector<std::string>{"new", "new/deep"} : std::vector<std::string>{"", "src"};
  std::mt19937_64 sizes(seed);
  for (int i = 0; i < kPlanFiles; ++i) {
    const std::string& folder = plan.folders[static_cast<std::size_t>(i % 2)];
    static constexpr const char* kKinds[] = {".txt", ".rs", ".md"};
    const std::string name = "f" + std::to_string(i) + kKinds[i % 3];
    PlanFile file;
    file.relative_path = folder.empty() ? name : folder + "/" + name;
    // 1 KiB to 24 KiB: about 600 KB in all, well inside the plan limit.
    file.content = text_of(seed * 1000 + static_cast<std::uint64_t>(i) * 2 + 1, 1024 + sizes() % (23 * 1024));
    file.content_hash = core::sha256_label(file.content);
    std::optional<std::string> original;
    if (!create_mode) {
      original = text_of(seed * 1000 + static_cast<std::uint64_t>(i) * 2, 1024 + sizes() % (23 * 1024));
      file.original_content_hash = core::sha256_label(*original);
    }
    plan.files.push_back(std::move(file));
    plan.originals.push_back(std::move(original));
  }
  return plan;
}

}  // namespace kovra::runtime::crash
