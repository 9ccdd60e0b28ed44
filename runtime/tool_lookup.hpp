// Finding an installed toolchain program by its bare name, and opening the run input file a user
// picked. A program inside the opened project is never accepted, so a project cannot bring its own
// compiler; the input file must be one plain file reached without a final link.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"

namespace kovra::runtime {

// Searches $CARGO_HOME/bin, then $HOME/.cargo/bin, then each absolute PATH entry, reading the
// environment at each call. A candidate is taken when its real path is a regular executable file
// outside `captured_root`; the path is returned as found, not resolved, because multi-call programs
// (clang++, ccache) decide what to be from the name they were started under.
// Otherwise "ไม่พบ {name} ในเครื่อง ...".
std::expected<std::string, std::string> find_tool_in_cargo_or_path(std::string_view captured_root,
                                                                   std::string_view name);

// The message of a tool that is not installed.
std::string missing_tool_message(std::string_view name);

// Opens the input file for reading without following a final link. "เปิดไฟล์ input ไม่ได้",
// "ตรวจ input ไม่ได้", "Input ต้องเป็นไฟล์" (a folder, a link, a FIFO, a socket or a device),
// "Input ไม่ผ่าน link หรือ handle ที่ตรวจไม่ได้" (the handle cannot be made blocking again).
std::expected<core::UniqueFd, std::string> check_input_file_handle(const std::string& path);

}  // namespace kovra::runtime
