/*
 * Prepares the measurements of a chat turn for the page and for local records. Its three parts
 * share no state: one turns reply timing into JSON, one moves a start instant past the
 * classifier's provider time, and one saves a repair observation as a file. The last copies known
 * members of the reply into a new report, writes it with `write_observation_report` and notes the
 * outcome in that same reply. Input that does not qualify is passed over quietly: the start
 * instant comes back as given, or the reply stays unchanged.
 */
#include "app/chat/records/turn_usage.hpp"

#include <array>
#include <chrono>
#include <string_view>

#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/records/retained_drafts.hpp"
#include "core/ids.hpp"

namespace kovra::app {
namespace {

// Works as an allow list: a numeric member of the activity reaches the report only if it is named
// here. The size is part of the type, so an added name needs a higher number, and a number raised
// without a name leaves an empty entry.
constexpr std::array<std::string_view, 17> kCounters = {"selected_files",
                                                        "selected_sections",
                                                        "source_bytes",
                                                        "estimated_worker_input_tokens",
                                                        "reference_input_tokens",
                                                        "estimated_input_tokens_over_reference",
                                                        "files_over_previous_reference",
                                                        "sections_over_previous_reference",
                                                        "source_bytes_over_previous_reference",
                                                        "worker_input_tokens",
                                                        "worker_output_tokens",
                                                        "worker_input_tokens_over_reference",
                                                        "proposed_changes",
                                                        "proposed_changed_files",
                                                        "replaced_bytes",
                                                        "replacement_bytes",
                                                        "changes_over_previous_reference"};
constexpr std::array<std::string_view, 2> kFlags = {"worker_receipt_available", "plan_validated"};

}  // namespace

core::OrderedJson serialize_reply_timing(const ReplyTiming& timing) {
  // A time that was not measured becomes null instead of 0, so the page can tell "did not happen"
  // from "took no time" while every key stays present.
  auto optional = [](const std::optional<std::uint64_t>& v) {
    return v ? core::OrderedJson(*v) : core::OrderedJson(nullptr);
  };
  core::OrderedJson out = core::OrderedJson::object();
  out["totalMs"] = timing.total_ms;
  out["firstTextMs"] = optional(timing.first_text_ms);
  out["serverAckMs"] = optional(timing.server_ack_ms);
  out["maxTextGapMs"] = timing.max_text_gap_ms;
  out["chunks"] = timing.chunks;
  return out;
}

// Gives `start` plus the provider time when the reply's figures are plausible, otherwise `start`
// itself. With 300 ms provider time, 400 ms total and 450 ms elapsed here, the result is `start` +
// 300 ms; a total of 500 ms would exceed the elapsed time and give plain `start`.
core::Instant classifier_timing(core::Instant start, const core::Json& reply, const core::Clock& clock) {
  const core::Instant now = clock.now();
  // A clock reading at or before `start` counts as zero elapsed time, not as a negative span.
  const auto elapsed = now > start ? now - start : core::Instant::duration::zero();
  const core::Json timing = member_or_null(reply, "timing");
  const std::optional<std::uint64_t> provider_ms =
      non_negative_integer(member_or_null(timing, "provider_ms"));
  const std::optional<std::uint64_t> total_ms = non_negative_integer(member_or_null(timing, "total_ms"));
  if (!core::equal(member_or_null(reply, "phase"), "classifier") ||
      !core::equal(member_or_null(reply, "provider_outcome"), "completed") || !provider_ms || !total_ms) {
    return start;
  }
  // Both values are known to be present here. The provider time has to fit into the reported
  // total, and the total into the time measured on this side.
  if (*provider_ms > *total_ms || std::chrono::milliseconds(*total_ms) > elapsed) return start;
  return start + std::chrono::milliseconds(*provider_ms);
}

std::expected<void, std::string> write_observation_report(const std::filesystem::path& folder,
                                                          const std::filesystem::path& file,
                                                          const core::Json& report) {
  return write_new_private_file(folder, file, report.dump(2));
}

void record_turn_usage(const Api& api, core::Json& reply, const core::Clock& clock) {
  if (!reply.is_object()) return;
  // The iterators point into `reply`, so the outcome written through `activity` at the end lands
  // in the caller's object.
  auto usage = reply.find("turn_usage");
  if (usage == reply.end() || !usage->is_object()) return;
  auto activity = usage->find("repair_activity");
  if (activity == usage->end() || !activity->is_object()) return;
  // Both labels must match before anything is written; otherwise the reply is left without any
  // note about a report.
  if (!core::equal(member_or_null(*activity, "authority"), "KOVRA_REPAIR_OBSERVATION") ||
      !core::equal(member_or_null(*activity, "policy"), "OBSERVE_ONLY")) {
    return;
  }
  const std::optional<std::filesystem::path> folder = local_record_folder(api, "repair-observations");
  if (!folder) return;
  core::Json report = core::Json::object();
  report["authority"] = "KOVRA_REPAIR_OBSERVATION";
  report["policy"] = "OBSERVE_ONLY";
  for (std::string_view name : kCounters) {
    // A counter that is missing, negative or not an integer is left out on its own, so the report
    // never shows an invented 0 and the other counters are still kept.
    if (auto v = non_negative_integer(member_or_null(*activity, name))) report[std::string(name)] = *v;
  }
  for (std::string_view name : kFlags) {
    const core::Json flag = member_or_null(*activity, name);
    if (flag.is_boolean()) report[std::string(name)] = flag;
  }
  // Copied as it came, without a type check; a missing member is stored as null.
  report["usage_complete"] = member_or_null(*usage, "usage_complete");
  // A clock set before 1970 would give a negative time, which is stored as 0.
  report["recorded_at_unix_ms"] = std::max<std::int64_t>(clock.unix_ms(), 0);
  // A new UUID for each report keeps reports from sharing a file name.
  const std::filesystem::path file = *folder / (core::new_uuid_v4() + ".json");
  // The reply gains either the path or a false flag. The reason for a failed write is not passed
  // on, and the turn continues.
  if (write_observation_report(*folder, file, report)) {
    (*activity)["local_report_path"] = file.string();
  } else {
    (*activity)["local_report_saved"] = false;
  }
}

}  // namespace kovra::app
