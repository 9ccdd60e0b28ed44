// Finding an installed toolchain program by its bare name, and opening the run input file a user
// picked. A program inside the opened project is never accepted, so a project cannot bring its own
// compiler; the input file must be one plain file reached without a final link.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.hpp"

namespace kovra::runtime {

// A program the lookup found. `path` is its canonical path: what was checked is what starts. `name`
// is the path it was found under when that is a link (else empty): it is started under that name
// (argv[0]), because multi-call programs (clang++, ccache, rustup's proxies, version managers' shims)
// decide what to be from the name they were started under.
struct FoundTool {
  std::string path;
  std::string name;
};

// Searches $CARGO_HOME/bin, then $HOME/.cargo/bin, then each absolute PATH entry, reading the
// environment at each call. A candidate is taken when its folder and its real path both lie outside
// `captured_root` (a link kept inside the project could be turned to a project script later), it is
// a regular executable file, and neither it nor a folder above its real path is one that someone
// besides the user and root may change (platform/folders). Otherwise "ไม่พบ {name} ในเครื่อง ...".
// The lookup runs on a thread of its own: a folder on its way that does not answer within seconds (a
// mount whose server or daemon stopped) ends it there, named (unanswered_words.hpp), as a shell would
// wait there.
std::expected<FoundTool, std::string> find_tool(std::string_view captured_root, std::string_view name);

// The canonical path of the program find_tool finds.
std::expected<std::string, std::string> find_tool_in_cargo_or_path(std::string_view captured_root,
                                                                   std::string_view name);

// The lookup's acceptance once more, for a program it found earlier and that is about to start: its
// folder and its real path lie outside `captured_root`, it is a regular executable file, and no one
// else may change it or a folder above it. A link or folder swapped in since the lookup is refused
// with "โปรแกรม {program} เปลี่ยนไปหลังการตรวจ ยังไม่ได้เริ่มรัน".
std::expected<void, std::string> recheck_tool_program(std::string_view captured_root,
                                                      std::string_view program);

// The message of a tool that is not installed.
std::string missing_tool_message(std::string_view name);

// Opens the input file for reading without following a final link. "เปิดไฟล์ input ไม่ได้",
// "ตรวจ input ไม่ได้", "Input ต้องเป็นไฟล์" (a folder, a link, a FIFO, a socket or a device),
// "Input ไม่ผ่าน link หรือ handle ที่ตรวจไม่ได้" (the handle cannot be made blocking again).
std::expected<core::UniqueFd, std::string> check_input_file_handle(const std::string& path);

inline constexpr std::string_view kPythonLauncherMissing = "ไม่พบ Python3 หรือ python ใน PATH";

// The interpreter standard Python commands start with: the program as the tool lookup found it (a
// program outside the project: its canonical path, and the link it was found under, see FoundTool)
// and the arguments that go before all others. No Linux interpreter needs a version switch, so the
// arguments are empty; they stay part of the record so that command builders place them uniformly.
struct PythonLauncher {
  std::string program;
  std::vector<std::string> arguments;
  std::string name;  // argv[0] when the program was found through a link
  bool operator==(const PythonLauncher&) const = default;
};

// "python3", else "python", looked up outside `captured_root`; kPythonLauncherMissing when neither
// is installed (the lookups' own messages are dropped: which name was missing does not help).
std::expected<PythonLauncher, std::string> find_python_launcher(std::string_view captured_root);

}  // namespace kovra::runtime
