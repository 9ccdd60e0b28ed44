// One round of what the crash test's child repeats: a new input turn, its successful memory turn (a
// "PROPOSED" answer of issue "issue-<turn>") and the applied change of that issue (one change-log line
// and one function's record pair), the way the chat turn and the apply step call the store.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "core/cancel.hpp"
#include "core/hash.hpp"
#include "core/result.hpp"
#include "runtime/memory/applied_changes.hpp"
#include "runtime/memory/short_note.hpp"
#include "runtime/memory/turn_records.hpp"

namespace kovra::runtime::memory::crash {

inline const std::string kProject = "project-" + std::string(64, 'c');

inline std::expected<void, std::string> remember_one_turn(const std::filesystem::path& root,
                                                          const core::CancellationToken& cancel) {
  const std::uint64_t turn = KOVRA_TRY(advance_input_turn(root, kProject, cancel));
  const std::string n = std::to_string(turn);
  const std::string answer = "answer of turn " + n;
  const core::Json result = {{"answer", answer},
                             {"issue_id", "issue-" + n},
                             {"desktop_memory_policy",
                              {{"authority", "SERVER_DESKTOP_MEMORY"},
                               {"record_completed", true},
                               {"state", "PROPOSED"},
                               {"retain_output", true},
                               {"answer_hash", core::sha256_label(answer)},
                               {"project_id", kProject}}}};
  KOVRA_TRY_VOID(record_memory_turn(root, kProject, turn, "change number " + n,
                                    {{"intent_class", "COMMAND"}, {"action", "edit"}}, result, "req-" + n,
                                    cancel));
  Retention log;
  log.schema_version = 1;
  log.path = "docs/turn-" + n + ".md";
  log.policy = "LOG_ONLY";
  log.reason = "notes of turn " + n;
  log.after_file_hash = core::sha256_label(n);
  Retention functions = log;
  functions.path = "src/lib.rs";
  functions.policy = "FUNCTIONS";
  const std::string body = "fn f() { " + n + " }";
  functions.functions = {Function{"fn f", "create", body, core::sha256_label(body), std::nullopt,
                                  FunctionRange{0, body.size()}, core::sha256_label(body)}};
  KOVRA_TRY(record_applied_change(root, kProject, "issue-" + n, {log, functions}, cancel));
  return {};
}

}  // namespace kovra::runtime::memory::crash
