// The command surface of the front end: 49 named commands, each with its argument keys, its kind
// (answered at once on the main thread, or run as a task) and its failure form. A command is
// answered only once a module has registered its body; until then the page gets the shell's
// "Command <name> not found", never a made-up answer.
//
// A module registers its commands from its own source file with one function, e.g.
//   void register_shutdown_commands(Dispatcher& dispatcher);
// and adds one line calling it to register_commands() in assembly.cpp.
#pragma once
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/states.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"
#include "core/tasks.hpp"
#include "platform/shell/shell.hpp"

namespace kovra::app {

// Sync: answered on the main thread before dispatch returns. Async: run as a task. Ordered: run as
// a task, but one at a time and in call order with the other Ordered commands, so their effects
// land in the order the page asked for them, as a synchronous command's would.
enum class CommandKind { Sync, Async, Ordered };
// How a command's failure reaches the page: a plain message text, or the ApiError record. A runtime
// command that asks the service (TextUntilSent) fails with a plain text while nothing of its request
// left the desktop, and with the ApiError record once it may have reached the service (its outcome is
// not "not_sent", or its body says that the service answered): the page learns how far the request
// got from the record, never from the words of a text.
enum class FailureForm { Text, ApiError, TextUntilSent };

struct CommandInfo {
  std::string_view name;
  CommandKind kind;
  std::vector<std::string_view> args;  // argument keys, in parameter order
  FailureForm failure;
};

// All 49 commands.
std::span<const CommandInfo> command_table();
const CommandInfo* find_command(std::string_view name);

// An argument that is missing or of the wrong type; the page gets this text whatever the
// command's failure form, and the body does not run.
struct InvalidArgs {
  std::string text;
};

// A body's failure: a text or an ApiError (converted to the command's own form by the
// dispatcher), or an argument failure.
using CommandError = std::variant<std::string, core::ApiError, InvalidArgs>;
// A success is any JSON value; a command without a result answers null.
using CommandResult = std::expected<core::OrderedJson, CommandError>;

// INVALID_INPUT, outcome "not_sent", the text as message, no status or body.
core::ApiError invalid_input_from_text(std::string text);
// The message of an ApiError; everything else is dropped.
std::string error_message_text(const core::ApiError& error);

// What a command body gets: its arguments, the managed states and the application handle.
class CommandCall {
 public:
  CommandCall(const CommandInfo& info, core::Json args, std::shared_ptr<platform::shell::PageLink> link,
              std::uint64_t generation, AppStates& states, AppHandle& app);

  const CommandInfo& info() const { return info_; }
  AppStates& states() const { return states_; }
  AppHandle& app() const { return app_; }
  const core::Json& raw_args() const { return args_; }
  // Overwrites the text of a string argument with zeros where the call keeps it (a key the page
  // sent), once the body has taken what it needs.
  void wipe_string_arg(std::string_view key);

  // Decodes a required argument.
  template <typename T>
  std::expected<T, InvalidArgs> arg(std::string_view key) const {
    auto it = args_.find(std::string(key));
    if (it == args_.end() || it->is_null()) return std::unexpected(invalid(key, "missing required key"));
    return decode<T>(key, *it);
  }
  // Decodes an optional argument: missing and null both give nullopt.
  template <typename T>
  std::expected<std::optional<T>, InvalidArgs> optional_arg(std::string_view key) const {
    auto it = args_.find(std::string(key));
    if (it == args_.end() || it->is_null()) return std::optional<T>{};
    auto value = decode<T>(key, *it);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }
  // The ordered channel the page passed under key. The dispatcher closes it (sends its end
  // marker) once the command has answered.
  std::expected<platform::shell::Channel, InvalidArgs> channel_arg(std::string_view key);

  // Closes every channel handed out (called by the dispatcher).
  void close_channels();

 private:
  InvalidArgs invalid(std::string_view key, std::string_view why) const;
  template <typename T>
  std::expected<T, InvalidArgs> decode(std::string_view key, const core::Json& value) const {
    if constexpr (std::is_same_v<T, core::Json>) {
      return value;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!value.is_boolean()) return std::unexpected(invalid(key, "expected a boolean"));
      return value.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!value.is_string()) return std::unexpected(invalid(key, "expected a string"));
      return value.get<std::string>();
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      if (!value.is_number_unsigned()) return std::unexpected(invalid(key, "expected an unsigned integer"));
      return value.get<std::uint64_t>();
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (!value.is_array()) return std::unexpected(invalid(key, "expected a list of strings"));
      std::vector<std::string> texts;
      texts.reserve(value.size());
      for (const core::Json& element : value) {
        if (!element.is_string()) return std::unexpected(invalid(key, "expected a list of strings"));
        texts.push_back(element.get<std::string>());
      }
      return texts;
    } else {
      static_assert(sizeof(T) == 0, "no decoder for this argument type");
    }
  }

  const CommandInfo& info_;
  core::Json args_;
  std::shared_ptr<platform::shell::PageLink> link_;
  std::uint64_t generation_;
  AppStates& states_;
  AppHandle& app_;
  std::vector<platform::shell::Channel> channels_;
};

using CommandBody = std::function<CommandResult(CommandCall&)>;

class Dispatcher {
 public:
  Dispatcher(AppStates& states, AppHandle& app, core::TaskPool& pool = core::task_pool());

  // Registers the body of one of the 49 commands; its kind comes from the table. Registering an
  // unknown name, or a name twice, is a programming error (std::logic_error).
  void add(std::string_view name, CommandBody body);
  bool is_registered(std::string_view name) const;

  // Takes one call from the page. Returns false when no registered command has that name (the shell
  // then answers "Command <name> not found"). Otherwise the call is answered exactly once: a
  // synchronous command before this returns, an asynchronous one from its task.
  bool dispatch(platform::shell::Invocation& call);

 private:
  AppStates& states_;
  AppHandle& app_;
  core::TaskPool& pool_;
  std::shared_ptr<core::OrderedQueue> ordered_;
  std::unordered_map<std::string_view, std::pair<const CommandInfo*, CommandBody>> bodies_;
};

// Runs the body and turns its outcome into the reply the page gets (success value, failure in
// the command's form, or the invalid-args text). Never throws: an exception from the body answers
// with the command's failure form.
void run_command(const CommandBody& body, CommandCall& call, platform::shell::Reply& reply);

}  // namespace kovra::app
