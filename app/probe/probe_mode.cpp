/*
 * Runs one probe diagnostic on the task pool and turns its outcome into a JSON report on disk and
 * an exit code for the process. The diagnostic gives either a report or an error; an error is
 * first made into a failure object, so there is something to write on both paths. Exit code 0
 * needs two things together: the report was written, and its rows pass the completeness check.
 */
#include "app/probe/probe_mode.hpp"

#include "app/probe/cadence_probe.hpp"
#include "app/probe/protocol_probe.hpp"
#include "app/states.hpp"
#include "core/tasks.hpp"
#include "core/utf8.hpp"
#include "platform/folders/folders.hpp"

namespace kovra::app {

namespace {

// The protocol count has to agree with the number of modes in protocol_probe.cpp: a third trial
// added there alone would make a flawless run end with 1.
constexpr std::size_t kProtocolRows = 2;
constexpr std::size_t kCadenceRows = 4;

}  // namespace

core::Json probe_failure_object(const core::ApiError& error) {
  core::Json failure = core::Json::object();
  failure["code"] = error.code;
  // An error raised before any response has no status and gives null, so the key itself is present
  // either way.
  failure["http_status"] = error.status ? core::Json(*error.status) : core::Json(nullptr);
  failure["outcome"] = error.outcome;
  failure["status"] = "failed_before_comparison";
  return failure;
}

bool probe_run_complete(const core::Json& report, bool cadence) {
  if (!report.is_object()) return false;
  const auto rows = report.find("rows");
  // The exact count matters as much as the statuses: an empty "rows" array would otherwise pass
  // the loop below without a single completed trial.
  if (rows == report.end() || !rows->is_array() || rows->size() != (cadence ? kCadenceRows : kProtocolRows))
    return false;
  for (const core::Json& row : *rows) {
    if (!row.is_object()) return false;
    const auto status = row.find("status");
    if (status == row.end() || !status->is_string() || status->get_ref<const std::string&>() != "completed")
      return false;
  }
  return true;
}

std::string probe_report_text(const core::Json& report) {
  // core::Json keeps object members sorted by key at every depth; texts come from this program and
  // from the provider's JSON, so an invalid sequence would be replaced rather than end the run.
  return report.dump(2, ' ', false, core::Json::error_handler_t::replace);
}

int run_probe_diagnostic(const std::shared_ptr<Api>& api, const std::string& question,
                         const std::filesystem::path& report_path, bool cadence,
                         std::string_view provider_origin) {
  auto outcome = cadence ? run_cadence_probe(api, question, provider_origin)
                         : run_protocol_probe(api, question, provider_origin);
  // Must be worked out before the next statement moves the report out of `outcome`.
  const bool complete = outcome && probe_run_complete(*outcome, cadence);
  const core::Json report = outcome ? std::move(*outcome) : probe_failure_object(outcome.error());
  // Written for an incomplete run too, so its failed rows can be read although the exit code is 1.
  auto written = platform::folders::write_file_atomic(report_path, probe_report_text(report),
                                                      platform::folders::WriteMode::kReplace);
  return written && complete ? 0 : 1;
}

std::expected<std::string, std::string> read_question_file(const std::filesystem::path& path) {
  auto text = platform::folders::read_regular_file(path);
  if (!text) return std::unexpected("the question file cannot be read: " + path.string());
  if (!core::is_valid_utf8(*text)) return std::unexpected("the question file is not UTF-8: " + path.string());
  return std::move(*text);
}

void run_probe_mode(AppStates& states, AppHandle& app, std::string question, const ProbeArgs& args,
                    std::string provider_origin) {
  // `states` and `app` are held by reference and must outlive the task; the question, arguments
  // and origin are owned by it, since this function returns before it runs to its end.
  core::task_pool().post([&states, &app, question = std::move(question), args, provider_origin] {
    const int code = run_probe_diagnostic(states.api, question, args.report_file, args.cadence, provider_origin);
    app.exit(code);
  });
}

}  // namespace kovra::app
