// The records of the crash test, made the same way by the child that writes them and by the test
// that checks what a kill left behind.
#pragma once
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "app/chat/records/retained_drafts.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"

namespace kovra::app::crash {

inline std::string text_of(std::uint64_t seed, std::size_t bytes) {
  std::mt19937_64 random(seed);
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\n";
  std::string out(bytes, ' ');
  for (char& c : out) c = kAlphabet[random() % (sizeof kAlphabet - 1)];
  return out;
}

// A retained draft of one file of about 1.4 MB, as an Apply keeps it.
inline RetainedDraft large_draft() {
  RetainedDraft draft;
  draft.project_id = "project-" + std::string(64, 'a');
  draft.issue_id = "issue-crash";
  RetainedDraftFile file;
  file.path = "src/big.rs";
  file.content = text_of(1, 1'400'000);
  file.content_hash = core::sha256_label(file.content);
  draft.files.push_back(std::move(file));
  return draft;
}

// A rejected draft text of about 1.4 MB (made once: the test compares every record it finds with it).
inline const std::string& large_text() {
  static const std::string text = text_of(2, 1'400'000);
  return text;
}

// The run id of a review report of one round: a UUID that counts the rounds.
inline std::string review_run_id(std::uint64_t round) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012llu", static_cast<unsigned long long>(round));
  return id;
}

// A review report of about 31 KB, within the 32,000-byte limit.
inline core::Json review_report(std::uint64_t round) {
  return core::Json{{"run_id", review_run_id(round)}, {"notes", text_of(round + 3, 31'000)}};
}

}  // namespace kovra::app::crash
