#include "app/runs/start_runtime.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "app/chat/admission/chat_errors.hpp"
#include "app/dispatcher.hpp"
#include "app/projects/projects.hpp"
#include "app/runs/project_description.hpp"
#include "app/runs/runtime_prepare.hpp"
#include "app/runs/unsent_build.hpp"
#include "core/hash.hpp"
#include "core/result.hpp"
#include "runtime/runs/failure_reading.hpp"
#include "runtime/runs/records.hpp"

namespace kovra::app {
namespace {

using core::Json;
using runtime::process::RunResult;
using Failure = std::unexpected<std::string>;

// An admitted Run: both Activity slots held, the open project copied and the picked input resolved.
struct Admission {
  ActivityGuard activity;
  AdmittedRun run;
  runtime::ProjectSpace project;
  std::optional<std::string> input;
};

// What the service was shown and what it answered, kept so the Run can be held to exactly that.
struct Answered {
  std::vector<runtime::FileHash> current_files;
  Json body;
  Json record;
  std::vector<std::string> mutable_source_paths;
  ConnectedClient connection;
};

Failure failure(std::string_view text) { return std::unexpected(std::string(text)); }

// The path of the picked input; the entry stays for later Runs of its project.
std::expected<std::string, std::string> picked_input_path(Runs& runs, const std::string& input_id,
                                                          std::string_view project_id) {
  auto data = runs.lock();
  if (!data) return failure(kRuntimeNotReady);
  const auto& inputs = (*data)->picked_inputs;
  auto entry = inputs.find(input_id);
  if (entry == inputs.end() || entry->second.project_id != project_id) return failure(kInputOfAnotherProject);
  return entry->second.path;
}

std::expected<Admission, std::string> admit(const StartRuntimeStates& states,
                                            const StartRuntimeRequest& request) {
  auto activity = begin_activity(states.activity, kActivityRun);
  if (!activity) return failure(activity.error());
  auto run = admit_run(states.runs, request.run_id, request.project_id, request.action);
  if (!run) return failure(run.error());
  auto project = copy_open_project(*states.projects, request.project_id);
  if (!project) return failure(project.error());
  std::optional<std::string> input;
  if (request.input_id) {
    auto path = picked_input_path(*states.runs, *request.input_id, request.project_id);
    if (!path) return failure(path.error());
    input = std::move(*path);
  }
  return Admission{std::move(*activity), std::move(*run), std::move(*project), std::move(input)};
}

// The project's observations as stored, each without the desktop's own reading of a failure: what a
// program printed goes to the service only as evidence the user sends.
std::expected<Json, std::string> observations_of(Runs& runs, const std::string& project_id) {
  auto data = runs.lock();
  if (!data) return failure(kObservationsUnavailable);
  Json list = Json::array();
  if (auto it = (*data)->observations.find(project_id); it != (*data)->observations.end()) {
    for (const Json& record : it->second) list.push_back(runtime::runs::without_failure_reading(record));
  }
  return list;
}

std::expected<Answered, RunsFailure> ask_service(const StartRuntimeStates& states,
                                                 const StartRuntimeRequest& request,
                                                 const Admission& admitted) {
  auto described = describe_project_on_pool(states.pool, admitted.project);
  if (!described) return failure(described.error());
  auto observations = observations_of(*states.runs, request.project_id);
  if (!observations) return failure(observations.error());
  // The service sees the arguments' sizes, never their texts.
  Json body = runtime_request_body({request.project_id, request.run_id, request.action, request.args,
                                    admitted.input.has_value(), request.pipeline},
                                   *described);
  if (request.install_dependencies) body["install_dependencies"] = true;
  body["execution_observations"] = std::move(*observations);
  try {
    (void)core::canonical(body["current_files"]);
  } catch (const std::exception&) {
    return failure(kInventoryEncodeFailed);
  }

  if (!states.api) return failure(kApiNotReady);
  auto record = prepare_runtime_request(states.api, request.run_id, body);
  if (!record) return std::unexpected(std::move(record.error()));
  // From here on the service has answered: what the desktop refuses now, it refuses of that answer.
  if (auto unchanged =
          ensure_project_unchanged(admitted.project, described->catalogue.manifest, kSourceSnapshotChanged);
      !unchanged) {
    return std::unexpected(refused_after_answer(std::move(unchanged.error())));
  }
  auto connection = connected_client(*states.api);
  if (!connection) return std::unexpected(refused_after_answer(std::move(connection.error().message)));

  auto mutable_paths = record->find("mutable_source_paths");
  if (mutable_paths == record->end() || !mutable_paths->is_array())
    return std::unexpected(refused_after_answer(std::string(kMissingSourceProjection)));
  std::vector<std::string> paths;
  for (const Json& path : *mutable_paths) {
    if (path.is_string()) paths.push_back(path.get<std::string>());
  }
  return Answered{std::move(described->catalogue.manifest), std::move(body), std::move(*record),
                  std::move(paths), std::move(*connection)};
}

RunJob make_job(const StartRuntimeStates& states, const StartRuntimeRequest& request, Admission admitted,
                Answered answered, runtime::runs::RunEventChannel channel, RunConfirm confirm) {
  RunJob job;
  job.activity_guard.emplace(std::move(admitted.activity));
  job.stop = admitted.run.stop_flag;
  job.stdin_slot = admitted.run.stdin_slot;
  job.run_guard.emplace(std::move(admitted.run.guard));
  job.run_id = request.run_id;
  job.project_id = request.project_id;
  job.project = std::move(admitted.project);
  job.action = request.action;
  job.arguments = request.args;
  job.input = std::move(admitted.input);
  job.pipeline = request.pipeline;
  job.install_dependencies = request.install_dependencies;
  job.fixture = states.api->fixture;
  job.local_store_root = states.api->local_store_root;
  job.connection.emplace(std::move(answered.connection));
  job.current_files = std::move(answered.current_files);
  job.request_body = std::move(answered.body);
  job.record = std::move(answered.record);
  job.runs = states.runs;
  job.opener = states.opener;
  job.channel = std::move(channel);
  job.confirm = std::move(confirm);
  return job;
}

// What the observation reads of a job the pipeline owned: its phases and its web check; and whether
// it came to a program's start.
struct JobTraces {
  std::shared_ptr<runtime::runs::PhaseList> phases;
  std::shared_ptr<WebCheckSlot> web_check;
  std::shared_ptr<Json> failure_reading;
  std::shared_ptr<std::atomic<bool>> at_program_start;
};

// A run's snapshot hashes: of the catalogue the service planned from, and of the sources Build, Test
// and Run take that the service was never sent (unsent_build.hpp).
struct RunHashes {
  std::string before;
  Json after;
  std::string before_unsent;
  Json after_unsent;
};

Json run_observation(const StartRuntimeRequest& request, const JobTraces& traces, const Json& record,
                     RunHashes hashes, const std::expected<RunResult, std::string>& ended) {
  Json outcome = {{"status", "FAILED"}, {"exitCode", nullptr}};
  if (ended) {
    try {
      outcome = runtime::runs::run_result_to_value(*ended);
    } catch (const std::exception&) {
    }
  }
  Json phases = Json::array();
  if (auto list = traces.phases->lock()) {
    for (const std::string& phase : **list) phases.push_back(phase);
  }
  Json web_check = nullptr;
  if (auto slot = traces.web_check->lock(); slot && **slot) web_check = ***slot;
  Json observation = {{"run_id", request.run_id},
                      {"action", runtime::runs::action_to_value(request.action)},
                      {"pipeline", request.pipeline},
                      {"install_dependencies", request.install_dependencies},
                      {"snapshot_policy", member_or_null(record, "snapshot_policy")},
                      {"before_snapshot_hash", std::move(hashes.before)},
                      {"after_snapshot_hash", std::move(hashes.after)},
                      {kBeforeUnsentSourcesHash, std::move(hashes.before_unsent)},
                      {kAfterUnsentSourcesHash, std::move(hashes.after_unsent)},
                      {"outcome", std::move(outcome)},
                      {"phases", std::move(phases)},
                      {"output_complete", false},
                      {"web_check", std::move(web_check)}};
  // What the failed step's output told of a repair: only a run whose reading found something says so.
  // The record keeps it for the desktop's own reading; no copy the service is sent carries it.
  if (traces.failure_reading->is_object())
    for (const auto& [member, value] : traces.failure_reading->items()) observation[member] = value;
  return observation;
}

// Whether the Run came to a program's start: a single action past its checks of the answer, the
// runner's phase "running", or a step's "<step>_running" in a sequence. Until then the pipeline's
// refusals are refusals of the answer (operations that do not fit the project, files or facts changed
// since it was given); from then on they are the desktop's own, which no answer of the service could
// have changed, and the page must not read them as the answer refused.
bool reached_program_start(const JobTraces& traces) {
  if (traces.at_program_start->load()) return true;
  auto phases = traces.phases->lock();
  if (!phases) return true;  // unknown: not said to have done nothing
  return std::ranges::any_of(
      **phases, [](const std::string& phase) { return phase == "running" || phase.ends_with("_running"); });
}

}  // namespace

std::string run_snapshot_hash(const std::vector<runtime::FileHash>& catalogue,
                              const std::vector<std::string>& mutable_source_paths) {
  Json snapshot = Json::array();
  for (const runtime::FileHash& file : catalogue) {
    if (std::ranges::find(mutable_source_paths, file.path) != mutable_source_paths.end()) continue;
    snapshot.push_back({{"content_hash", file.content_hash}, {"path", file.path}});
  }
  return core::sha256_label(core::canonical(snapshot));
}

std::expected<RunResult, RunsFailure> start_runtime(const StartRuntimeStates& states,
                                                    StartRuntimeRequest request,
                                                    runtime::runs::RunEventChannel channel,
                                                    RunConfirm confirm) {
  auto admitted = admit(states, request);
  if (!admitted) return failure(admitted.error());
  auto answered = ask_service(states, request, *admitted);
  if (!answered) return std::unexpected(std::move(answered.error()));

  RunHashes hashes;
  hashes.before = run_snapshot_hash(answered->current_files, answered->mutable_source_paths);
  // The sources the service was told of: the facts the check before each step holds the run to.
  hashes.before_unsent = unsent_sources_hash(member_or_null(
      member_or_null(member_or_null(answered->body, "runtime_facts"), "observations"), "standard"));
  const std::vector<std::string> mutable_paths = answered->mutable_source_paths;
  const runtime::ProjectSpace project = admitted->project;
  const Json record = answered->record;
  RunJob job = make_job(states, request, std::move(*admitted), std::move(*answered), std::move(channel),
                        std::move(confirm));
  const JobTraces traces{job.phases, job.web_check, job.failure_reading, job.at_program_start};

  auto ended = core::wait_on_pool(states.pool,
                                  [job = std::move(job)]() mutable { return run_pipeline(std::move(job)); });
  if (!ended) return failure(kRunInterrupted);

  hashes.after = nullptr;
  if (auto catalogue = runtime::scan_project_space(project))
    hashes.after = run_snapshot_hash(catalogue->manifest, mutable_paths);
  hashes.after_unsent = nullptr;
  if (auto unsent = unsent_sources_hash_now(project)) hashes.after_unsent = std::move(*unsent);
  Json observation = run_observation(request, traces, record, std::move(hashes), *ended);
  if (auto appended = append_runtime_observation(*states.runs, request.project_id, std::move(observation));
      !appended) {
    return failure(appended.error());
  }
  if (!*ended && !reached_program_start(traces))
    return std::unexpected(refused_after_answer(std::move(ended->error())));
  if (!*ended) return failure(ended->error());
  return std::move(**ended);
}

void register_start_runtime(Dispatcher& dispatcher) {
  dispatcher.add("start_runtime", [](CommandCall& call) -> CommandResult {
    StartRuntimeRequest request;
    request.run_id = KOVRA_TRY(call.arg<std::string>("runId"));
    request.project_id = KOVRA_TRY(call.arg<std::string>("projectId"));
    auto action = runtime::runs::action_argument(call.raw_args(), "start_runtime");
    if (!action) return std::unexpected(CommandError(InvalidArgs{action.error()}));
    request.action = *action;
    request.args = KOVRA_TRY(call.arg<std::vector<std::string>>("args"));
    request.input_id = KOVRA_TRY(call.optional_arg<std::string>("inputId"));
    request.pipeline = KOVRA_TRY(call.optional_arg<bool>("pipeline")).value_or(false);
    request.install_dependencies = KOVRA_TRY(call.optional_arg<bool>("installDependencies")).value_or(false);
    const platform::shell::Channel channel = KOVRA_TRY(call.channel_arg("onEvent"));

    AppStates& states = call.states();
    AppHandle& app = call.app();
    auto result = start_runtime(
        StartRuntimeStates{states.api, states.projects, states.runs, states.activity,
                           [&app](const std::string& url) { return app.open_in_browser(url); }},
        std::move(request), [channel](const Json& message) { return channel.send(message); },
        [&app](const platform::shell::ConfirmDialog& dialog) {
          return app.confirm(dialog, core::CancellationToken());
        });
    if (!result)
      return std::unexpected(std::visit([](auto&& failure) { return CommandError(std::move(failure)); },
                                        std::move(result.error())));
    return core::OrderedJson::parse(runtime::runs::serialize_run_result(*result));
  });
}

}  // namespace kovra::app
