// The Run of a plain static web project: the project is reopened and must still be the one the
// command was checked against, its "index.html" must be readable, and the built-in static site
// server listens on 127.0.0.1 at the project's port, answering one connection after another until
// the run's stop flag is set. The run then ends "STOPPED". The listener is closed before the call
// returns, so nothing of the server outlives the run.
//
// Blocks the calling thread (the run's blocking thread) for the whole run; a stop takes effect
// within one 25 ms pause or after the connection being served.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "runtime/kinds/command.hpp"

namespace kovra::runtime::runs {

inline constexpr std::string_view kStaticIdentityChanged = "Static project identity changed";
// "{}" is the port.
inline constexpr std::string_view kStaticPortInUse = "พอร์ตเว็บ {} ถูกใช้งานอยู่ กรุณาหยุดเว็บเดิมก่อนเปิดอีกครั้ง";
// "{}" is the page's address; the line ends with a line feed.
inline constexpr std::string_view kStaticOpenLine = "เปิดเว็บ HTML · {}\n";

// Serves the command's project. The sink receives a "listener" event with the page address, the
// open-web line on "stdout", and at a normal end a "listener" event with an empty text; whenever it
// answers true the stop flag is set. The result is "STOPPED" with no exit code and zero counters, or
// the text of what kept the server from listening (or of a failed accept).
std::expected<process::RunResult, std::string> run_static_preview(const process::RunCommand& request,
                                                                  process::StopFlag& stop,
                                                                  const process::RunSink& sink);

}  // namespace kovra::runtime::runs
