/*
 * Runs the page's commands by name and turns each outcome into the answer the page expects. The
 * table fixes a command's kind, argument names and failure form; add ties a body to a row, and
 * dispatch looks the name up, wraps the arguments in a CommandCall and runs the body at once, in
 * the ordered queue or in the pool. All three ways go through run_command, which closes the call's
 * channels and then resolves or rejects the reply. A command can be dispatched only after its body
 * was added.
 */
#include "app/dispatcher.hpp"

#include <stdexcept>

#include "api/request_reach.hpp"
#include "core/secret.hpp"

namespace kovra::app {
namespace {

using enum CommandKind;
using F = FailureForm;

// Built once on first use and unchanged after that, so pointers and spans into it stay valid for
// the rest of the program; the entries of bodies_ rely on this.
const std::vector<CommandInfo>& table() {
  static const std::vector<CommandInfo> kTable = {
      {"app_info", Sync, {}, F::Text},
      {"prepare_app_exit", Async, {}, F::Text},
      {"confirm_app_exit", Async, {}, F::Text},
      // The connection and key commands call the Secret Service over D-Bus, so they run as tasks
      // rather than on the main thread; the five that the page calls synchronously stay in call
      // order among themselves, so two quick changes are saved in the order they were made.
      {"api_status", Ordered, {}, F::ApiError},
      {"configure_connection", Ordered, {"settings"}, F::ApiError},
      {"choose_generation", Async, {"profile", "effort"}, F::ApiError},
      {"prompt_credential", Async, {"slot"}, F::ApiError},
      {"remove_credential", Ordered, {"slot"}, F::ApiError},
      {"save_provider_credential", Ordered, {"provider", "key"}, F::ApiError},
      {"remove_provider_credential", Ordered, {"provider"}, F::ApiError},
      {"open_provider_key_page", Sync, {"provider"}, F::ApiError},
      {"open_project", Async, {}, F::Text},
      {"rescan_project", Async, {}, F::Text},
      {"read_project_file", Async, {"projectId", "path"}, F::Text},
      {"save_project_file", Async, {"projectId", "path", "expectedHash", "content", "requestId"}, F::Text},
      {"api_post", Async, {"requestId", "route", "body", "onEvent"}, F::ApiError},
      {"api_stream", Async, {"requestId", "route", "body", "onEvent"}, F::ApiError},
      {"cancel_api_request", Async, {"requestId"}, F::ApiError},
      {"rollover_session", Async, {"requestId"}, F::ApiError},
      {"apply_mutation_plan", Async, {"requestId", "planId", "onEvent"}, F::ApiError},
      {"check_saved_project", Async, {"projectId", "preflight"}, F::ApiError},
      {"prepare_mutation_plan", Async, {"requestId", "proposalId"}, F::ApiError},
      {"proposal_action_decision",
       Async,
       {"proposalId", "autoApply", "disabled", "runtimeBusy", "dirty", "healthFailed"},
       F::ApiError},
      {"proposal_health_details", Sync, {"proposalId"}, F::ApiError},
      {"check_runtime_requirements",
       Async,
       {"projectId", "action", "args", "hasInput", "failureFacts", "pipeline"},
       F::TextUntilSent},
      {"open_runtime_preview", Async, {"runId", "projectId"}, F::Text},
      {"pick_runtime_input", Async, {"projectId"}, F::Text},
      {"reset_runtime_session", Sync, {"projectId"}, F::Text},
      {"runtime_input", Async, {"runId", "projectId", "text"}, F::Text},
      {"runtime_ui_decision", Async, {"projectId", "runId", "outputComplete"}, F::TextUntilSent},
      {"start_runtime",
       Async,
       {"runId", "projectId", "action", "args", "inputId", "pipeline", "installDependencies", "onEvent"},
       F::TextUntilSent},
      {"stop_runtime", Sync, {"runId"}, F::Text},
      {"attach_chat_buffers", Async, {"files"}, F::Text},
      {"paste_chat_evidence", Async, {}, F::Text},
      {"pick_chat_evidence", Async, {}, F::Text},
      {"remove_chat_evidence", Sync, {"id", "path"}, F::Text},
      {"release_chat_evidence", Sync, {"id"}, F::Text},
      {"clear_chat_evidence", Sync, {"id"}, F::Text},
      {"inspect_attached_output", Sync, {"id"}, F::Text},
      {"save_attached_output", Async, {"id"}, F::Text},
      {"import_memory_note", Async, {}, F::Text},
      {"open_web_reference", Sync, {"referenceId", "fragmentId"}, F::ApiError},
      {"export_raw_project", Async, {"projectId"}, F::Text},
      {"import_raw_project", Async, {}, F::ApiError},
      {"probe_question", Async, {"requestId", "question", "protocol", "onEvent"}, F::ApiError},
      {"stream_fixture", Async, {"streamId", "scenario", "onEvent"}, F::Text},
      {"cancel_stream", Sync, {"streamId"}, F::Text},
      {"fixture_stream_count", Sync, {}, F::Text},
      {"finish_smoke", Sync, {"checks", "measurements"}, F::Text},
  };
  return kTable;
}

// The form of a rejection depends on the command as well as the error. The same ApiError reaches
// the page whole from api_post, as its message alone from open_project, and from start_runtime
// whole only when the request may have reached the service.
core::OrderedJson failure_json(const CommandInfo& info, const CommandError& error) {
  // Wrong arguments are sent as plain text whatever the command's failure form, so this test has
  // to come first.
  if (const auto* args = std::get_if<InvalidArgs>(&error)) return core::OrderedJson(args->text);
  if (info.failure == FailureForm::ApiError) {
    if (const auto* text = std::get_if<std::string>(&error)) {
      return core::serialize_api_error(invalid_input_from_text(*text));
    }
    return core::serialize_api_error(std::get<core::ApiError>(error));
  }
  if (const auto* api = std::get_if<core::ApiError>(&error)) {
    if (info.failure == FailureForm::TextUntilSent && kovra::api::may_have_reached_service(*api))
      return core::serialize_api_error(*api);
    return core::OrderedJson(error_message_text(*api));
  }
  return core::OrderedJson(std::get<std::string>(error));
}

}  // namespace

std::span<const CommandInfo> command_table() { return table(); }

const CommandInfo* find_command(std::string_view name) {
  for (const auto& info : table()) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

core::ApiError invalid_input_from_text(std::string text) {
  return core::ApiError::create("INVALID_INPUT", std::move(text), core::kOutcomeNotSent);
}

std::string error_message_text(const core::ApiError& error) { return error.message; }

CommandCall::CommandCall(const CommandInfo& info, core::Json args,
                         std::shared_ptr<platform::shell::PageLink> link, std::uint64_t generation,
                         AppStates& states, AppHandle& app)
    : info_(info),
      args_(std::move(args)),
      link_(std::move(link)),
      generation_(generation),
      states_(states),
      app_(app) {}

// get_ref reaches the string stored in args_, so its own bytes are overwritten; copies that a body
// has already taken are not. An absent or non-text argument is left alone.
void CommandCall::wipe_string_arg(std::string_view key) {
  auto it = args_.find(std::string(key));
  if (it != args_.end() && it->is_string()) core::wipe(it->get_ref<std::string&>());
}

// If api_post comes without onEvent, for example, the text names that key, then the command, then
// the reason, missing required key.
InvalidArgs CommandCall::invalid(std::string_view key, std::string_view why) const {
  return InvalidArgs{"invalid args `" + std::string(key) + "` for command `" + std::string(info_.name) +
                     "`: " + std::string(why)};
}

std::expected<platform::shell::Channel, InvalidArgs> CommandCall::channel_arg(std::string_view key) {
  auto it = args_.find(std::string(key));
  if (it == args_.end()) return std::unexpected(invalid(key, "missing required key"));
  auto channel = platform::shell::channel_from_arg(link_, generation_, *it);
  if (!channel) return std::unexpected(invalid(key, channel.error()));
  // Remembered so that run_command can close it when the body ends, even by an exception.
  channels_.push_back(*channel);
  return *channel;
}

void CommandCall::close_channels() {
  for (const auto& channel : channels_) channel.close();
  // Emptied so that a second call closes nothing: run_command closes again in a catch branch when
  // an exception comes after the first close.
  channels_.clear();
}

// A body that throws becomes a rejection instead of an exception in the thread that ran it, so the
// page's promise still settles.
void run_command(const CommandBody& body, CommandCall& call, platform::shell::Reply& reply) {
  const CommandInfo& info = call.info();
  try {
    CommandResult result = body(call);
    // The end marker goes out before the answer, so the page has every message of the call by the
    // time its promise settles.
    call.close_channels();
    if (result) {
      reply.resolve(*result);
    } else {
      reply.reject(failure_json(info, result.error()));
    }
  } catch (const std::exception& e) {
    call.close_channels();
    reply.reject(failure_json(info, std::string("คำสั่ง ") + std::string(info.name) +
                                        " หยุดกลางคันเพราะข้อผิดพลาดภายใน (" + e.what() + ")"));
  } catch (...) {
    call.close_channels();
    reply.reject(
        failure_json(info, std::string("คำสั่ง ") + std::string(info.name) + " หยุดกลางคันเพราะข้อผิดพลาดภายใน"));
  }
}

Dispatcher::Dispatcher(AppStates& states, AppHandle& app, core::TaskPool& pool)
    : states_(states), app_(app), pool_(pool), ordered_(std::make_shared<core::OrderedQueue>(pool)) {}

void Dispatcher::add(std::string_view name, CommandBody body) {
  const CommandInfo* info = find_command(name);
  // Each body needs a row in the table, since the row decides where it runs and how its failures
  // look.
  if (info == nullptr) throw std::logic_error("no command named " + std::string(name));
  // Keyed by the table's own name, which outlives the caller's text. The first body stays in place
  // when a second is offered.
  if (!bodies_.try_emplace(info->name, info, std::move(body)).second) {
    throw std::logic_error("command registered twice: " + std::string(name));
  }
}

bool Dispatcher::is_registered(std::string_view name) const { return bodies_.contains(name); }

bool Dispatcher::dispatch(platform::shell::Invocation& invocation) {
  // Exact bytes only: a name that differs in letter case or by a space matches nothing.
  auto it = bodies_.find(std::string_view(invocation.command));
  // Nothing has been moved out of the invocation yet, so on false the caller still has its
  // arguments and reply.
  if (it == bodies_.end()) return false;
  const auto& [info, body] = it->second;
  auto call = std::make_shared<CommandCall>(*info, std::move(invocation.args), invocation.link,
                                            invocation.generation, states_, app_);
  // Sync bodies run on the calling thread and have finished before dispatch returns, so a slow one
  // holds that thread up.
  if (info->kind == CommandKind::Sync) {
    run_command(body, *call, invocation.reply);
    return true;
  }
  // Moved into shared ownership because dispatch may return before the task runs, and the
  // invocation belongs to the caller.
  auto reply = std::make_shared<platform::shell::Reply>(std::move(invocation.reply));
  // The body is captured by reference to its entry in bodies_, so the dispatcher and that entry
  // must outlive every queued task.
  auto task = [call, reply, &body = body] { run_command(body, *call, *reply); };
  // A remove_provider_credential sent after save_provider_credential therefore keeps its place
  // behind it, while two api_post calls are given no order.
  if (info->kind == CommandKind::Ordered) {
    ordered_->post(std::move(task));
  } else {
    pool_.post(std::move(task));
  }
  // True means the command was taken up, not that it succeeded; success or failure goes through
  // the reply.
  return true;
}

}  // namespace kovra::app
