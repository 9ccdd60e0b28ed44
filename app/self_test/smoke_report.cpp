/*
 * Judges a self-test's checks, writes them with the measurements to the report file and ends the
 * application with the matching exit code. The verdict is computed from the same checks for the
 * report and for the exit code, so the two agree. A failed verdict still produces a full report;
 * only a failure to write it counts as an error.
 */
#include "app/self_test/smoke_report.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/api/api.hpp"
#include "app/dispatcher.hpp"
#include "app/states.hpp"
#include "core/result.hpp"

namespace kovra::app {

// Six passing checks fail for being too few, and one string "true" among many passes fails for its
// type. The type is tested first because get<bool> throws on a value that is not a boolean.
bool smoke_verdict(const core::Json& checks) {
  if (!checks.is_object() || checks.size() < kMinimumChecks) return false;
  for (const auto& [name, value] : checks.items()) {
    if (!value.is_boolean() || !value.get<bool>()) return false;
  }
  return true;
}

std::string smoke_report_text(const core::Json& checks, const core::Json& measurements,
                              std::uint64_t applied_writes) {
  // core::Json keeps object members in byte order of their keys, at every level, whatever order
  // the page sent them in.
  core::Json report = core::Json::object();
  report["ai_calls"] = 0;
  report["applied_file_writes_to_project"] = applied_writes;
  report["checks"] = checks;
  report["measurements"] = measurements;
  report["native_webview_ipc"] = smoke_verdict(checks);
  report["write_counter_scope"] = kWriteCounterScope;
  // With the default error handler, dump throws on invalid UTF-8; replace puts U+FFFD there, so
  // odd text from the page cannot cost the report.
  return report.dump(2, ' ', false, core::Json::error_handler_t::replace);
}

std::expected<int, std::string> write_smoke_report(const Smoke& smoke, const core::Json& checks,
                                                   const core::Json& measurements,
                                                   std::uint64_t applied_writes) {
  if (!smoke.report_path) return std::unexpected(std::string(kSmokeNotEnabled));
  // The text is built before the file is opened, because opening with "wb" empties an existing
  // report.
  const std::string text = smoke_report_text(checks, measurements, applied_writes);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(smoke.report_path->c_str(), "wb"),
                                                       &std::fclose);
  if (!file) return std::unexpected(std::string(std::strerror(errno)));
  // The flush brings out errors on buffered bytes here. The error text is taken before the file's
  // owner closes it on return, which could change errno.
  if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() || std::fflush(file.get()) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  // Ownership is released so that the result of the close can be checked; the deleter would
  // discard it.
  if (std::fclose(file.release()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return smoke_verdict(checks) ? 0 : 1;
}

void register_smoke_report_commands(Dispatcher& dispatcher) {
  dispatcher.add("finish_smoke", [](CommandCall& call) -> CommandResult {
    // checks is taken as it came, null included (a null fails the verdict like any non-object).
    const auto given = call.raw_args().find("checks");
    if (given == call.raw_args().end()) {
      return std::unexpected(CommandError(
          InvalidArgs{"invalid args `checks` for command `finish_smoke`: missing required key"}));
    }
    const core::Json checks = *given;
    // Left out measurements become null in the report, unlike checks, which must be given.
    const core::Json measurements =
        KOVRA_TRY(call.optional_arg<core::Json>("measurements")).value_or(nullptr);
    const AppStates& states = call.states();
    const std::uint64_t writes = states.api ? states.api->applied_writes.load() : 0;
    auto code = write_smoke_report(states.smoke, checks, measurements, writes);
    // A report that could not be written is answered as a command error, and the exit below is not
    // reached.
    if (!code) return std::unexpected(CommandError(code.error()));
    // Straight out through the shell: a self-test's end asks nobody for confirmation.
    call.app().exit(*code);
    return core::OrderedJson(nullptr);
  });
}

}  // namespace kovra::app
