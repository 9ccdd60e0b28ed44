// The last checks before a command starts: the files a run needs are in the project and reached
// without links, the build output folder is a real folder held open for the run, and what already
// exists at the expected outputs is a plain tree under "target".
//
// The checks of a command's required paths are those of the Node runtime (typescript_runtime); the
// target folder and output checks here are fd-relative and never follow a link.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/kinds/command.hpp"
#include "runtime/node/typescript_runtime.hpp"

namespace kovra::runtime::process {

// Makes sure "target" under the working folder is a real folder (created when missing) and adds the
// open handles of the working folder and of "target" to the held handles.
std::expected<void, std::string> lock_target_dir(HeldHandles& held, const std::string& working_dir);

inline constexpr std::string_view kEnvironmentBusyForInstall =
    "Python venv ของโปรเจกต์นี้กำลังถูกติดตั้งหรือใช้รันอยู่ในงานอื่นของ Kovra (อาจเป็นอีกหน้าต่าง) "
    "ยังไม่ได้ติดตั้ง dependencies กรุณาลองใหม่เมื่องานนั้นจบ";
inline constexpr std::string_view kEnvironmentBusyForUse =
    "Python venv ของโปรเจกต์นี้กำลังถูกติดตั้งอยู่ในงานอื่นของ Kovra (อาจเป็นอีกหน้าต่าง) "
    "ยังไม่ได้เริ่ม Build/Test/Run กรุณาลองใหม่เมื่อติดตั้งเสร็จ";

// Takes the lock of the project's private environment on the "target" folder that lock_target_dir
// holds (`held`): exclusive for a command that changes the environment, shared for one that runs
// from it. Never waits: a lock held elsewhere, in this process or another instance, refuses the
// command with one of the two texts above. The lock goes with the held handle.
std::expected<void, std::string> lock_private_environment(const HeldHandles& held,
                                                          const std::string& working_dir, EnvironmentUse use);

// Whatever exists at the outputs is a plain tree of single-link files under root/target, at most
// 5000 paths in all.
std::expected<void, std::string> check_target_outputs(const std::string& root,
                                                      const std::vector<std::string>& outputs);

}  // namespace kovra::runtime::process
