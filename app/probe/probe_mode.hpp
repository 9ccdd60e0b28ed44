// The two command-line probe modes ("--protocol-probe" and "--cadence-probe" QUESTION_FILE
// REPORT_FILE): the setup step reads the question file and starts `run_probe_mode`, which runs the
// diagnostic of the mode, writes one JSON report and ends the process: exit code 0 when the report
// was written and every planned trial completed, 1 otherwise. The window and the page take no part.
#pragma once
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/api/api.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::app {

class AppHandle;
struct AppStates;
struct ProbeArgs;

// The report when the diagnostic ended before any comparison: {"code", "http_status", "outcome",
// "status": "failed_before_comparison"}; the error's message and body stay out.
core::Json probe_failure_object(const core::ApiError& error);

// Complete: an object whose "rows" holds exactly the planned rows (2 for the protocol mode, 4 for the
// cadence mode), each an object whose "status" is exactly "completed".
bool probe_run_complete(const core::Json& report, bool cadence);

// Two-space indentation, keys in ascending byte order at every depth, UTF-8 unescaped, no newline at
// the end.
std::string probe_report_text(const core::Json& report);

// Runs the mode's diagnostic and writes the report; the exit code the run ends with.
int run_probe_diagnostic(const std::shared_ptr<Api>& api, const std::string& question,
                         const std::filesystem::path& report_path, bool cadence,
                         std::string_view provider_origin);

// The whole question file as UTF-8 text, untrimmed (a byte-order mark stays part of it); a text
// saying why when it cannot be read or is not UTF-8.
std::expected<std::string, std::string> read_question_file(const std::filesystem::path& path);

// The probe task: runs the diagnostic on the pool and asks the application to exit with its code.
void run_probe_mode(AppStates& states, AppHandle& app, std::string question, const ProbeArgs& args,
                    std::string provider_origin);

}  // namespace kovra::app
