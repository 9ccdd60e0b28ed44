// The end of every self-test: `finish_smoke` turns the page's checks and measurements into the report
// file at the command line's report path and ends the application with 0 when every check passed,
// else 1.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kovra::app {

class AppHandle;
class Dispatcher;
struct Smoke;

inline constexpr std::string_view kSmokeNotEnabled = "Smoke check is not enabled";
inline constexpr std::string_view kWriteCounterScope =
    "Apply writer only; Cargo artifacts and program writes are not counted";
// A report with fewer checks than this fails: a self-test that stopped early cannot pass.
inline constexpr std::size_t kMinimumChecks = 7;

// True when checks is an object of at least seven members, each exactly the JSON value true.
bool smoke_verdict(const core::Json& checks);

// The report text: six members, keys in byte order at every level, two blanks of indentation, no
// line break after the closing brace. Text that is not UTF-8 is replaced, never refused.
std::string smoke_report_text(const core::Json& checks, const core::Json& measurements,
                              std::uint64_t applied_writes);

// Writes the report (creating the file or replacing its contents) and answers the exit code, or the
// write's error text; the caller ends the application with the code.
std::expected<int, std::string> write_smoke_report(const Smoke& smoke, const core::Json& checks,
                                                   const core::Json& measurements,
                                                   std::uint64_t applied_writes);

void register_smoke_report_commands(Dispatcher& dispatcher);

}  // namespace kovra::app
