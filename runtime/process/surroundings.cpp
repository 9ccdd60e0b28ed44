#include "runtime/process/surroundings.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/utf8.hpp"
#include "runtime/files/file_access.hpp"

namespace kovra::runtime::process {
namespace {

namespace fs = std::filesystem;

using Judged = std::expected<void, std::string>;

// A path of the machine, quoted whole: the user needs all of it to find the place.
std::string shown_path(const fs::path& path) { return "\"" + core::utf8_decode_lossy(path.string()) + "\""; }

std::optional<fs::path> real_path(const fs::path& path) {
  std::error_code error;
  fs::path real = fs::canonical(path, error);
  if (error) return std::nullopt;
  return real;
}

// Whether anything is at `path`, of any kind: a folder, a file, a link (one that leads nowhere too).
bool entry_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::unexpected<std::string> modules_above(const fs::path& folder, std::string_view tool) {
  return std::unexpected("โฟลเดอร์ " + shown_path(folder) +
                         " เหนือโปรเจกต์มี node_modules ซึ่ง npm และ Node จะหยิบโปรแกรมและโมดูลในนั้นมาใช้ด้วย "
                         "จึงไม่เริ่ม " +
                         std::string(tool) + ": ให้ลบหรือเปลี่ยนชื่อ " + shown_path(folder / "node_modules") +
                         " หรือเปิดโฟลเดอร์ " + shown_path(folder) + " เป็นโปรเจกต์");
}

std::unexpected<std::string> cargo_config_above(const fs::path& folder, std::string_view config,
                                                std::string_view tool) {
  return std::unexpected("โฟลเดอร์ " + shown_path(folder) + " เหนือโปรเจกต์มี " + shown_path(config) +
                         " ซึ่ง cargo จะอ่านค่าในนั้นด้วย จึงไม่เริ่ม " + std::string(tool) + ": ให้ลบหรือเปลี่ยนชื่อ " +
                         shown_path(folder / config) + " หรือเปิดโฟลเดอร์ " + shown_path(folder) +
                         " เป็นโปรเจกต์");
}

std::unexpected<std::string> folder_linked_out(const fs::path& folder, const fs::path& target,
                                               std::string_view tool) {
  return std::unexpected(shown_path(folder) + " เป็นลิงก์ไปที่ " + shown_path(target) +
                         " ซึ่งอยู่นอกโปรเจกต์ จึงไม่เริ่ม " + std::string(tool) +
                         ": ให้ติดตั้งแพ็กเกจไว้ในโปรเจกต์แทนลิงก์นั้น");
}

std::unexpected<std::string> program_linked_out(const fs::path& bin, const fs::path& name,
                                                const fs::path& target, std::string_view tool) {
  return std::unexpected("โปรแกรม " + shown_path(name) + " ใน " + shown_path(bin) + " เป็นลิงก์ไปที่ " +
                         shown_path(target) + " ซึ่งอยู่นอกโปรเจกต์ จึงไม่เริ่ม " + std::string(tool) +
                         ": ให้ติดตั้งเครื่องมือนี้ไว้ในโปรเจกต์แทนลิงก์นั้น");
}

// The folder cargo keeps the user's own configuration in: CARGO_HOME, or .cargo in the home folder.
std::optional<fs::path> cargo_home() {
  if (const char* home = std::getenv("CARGO_HOME"); home != nullptr && *home != '\0') return real_path(home);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return real_path(fs::path(home) / ".cargo");
  return std::nullopt;
}

Judged judge_folders_above(const StepSurroundings& step, const fs::path& real_root) {
  const std::optional<fs::path> own_cargo = step.family == ToolFamily::kCargo ? cargo_home() : std::nullopt;
  for (fs::path folder = real_root; folder.has_relative_path();) {
    folder = folder.parent_path();
    if (step.family == ToolFamily::kNode && entry_at(folder / "node_modules"))
      return modules_above(folder, step.tool);
    if (step.family != ToolFamily::kCargo) continue;
    for (std::string_view config : {".cargo/config.toml", ".cargo/config"}) {
      if (!entry_at(folder / config)) continue;
      if (own_cargo && real_path(folder / ".cargo") == own_cargo) continue;  // the user's own settings
      return cargo_config_above(folder, config, step.tool);
    }
  }
  return {};
}

// The node_modules of `folder` and its .bin, and each program there, lead to nothing outside the
// project.
Judged judge_own_modules(const fs::path& folder, const fs::path& real_root, std::string_view tool) {
  const fs::path modules = folder / "node_modules";
  const fs::path bin = modules / ".bin";
  for (const fs::path& path : {modules, bin}) {
    if (!entry_at(path)) return {};
    const std::optional<fs::path> real = real_path(path);
    if (!real) return {};  // a link that leads nowhere: nothing is taken from it
    if (!path_within(real_root, *real)) return folder_linked_out(path, *real, tool);
  }
  std::error_code error;
  for (fs::directory_iterator it(bin, error), end; !error && it != end; it.increment(error)) {
    const std::optional<fs::path> real = real_path(it->path());
    if (real && !path_within(real_root, *real))
      return program_linked_out(bin, it->path().filename(), *real, tool);
  }
  return {};
}

}  // namespace

Judged check_step_surroundings(const StepSurroundings& step, const std::string& working_dir) {
  if (step.family == ToolFamily::kNone) return {};
  const std::optional<fs::path> real_root = real_path(step.project_root);
  if (!real_root) {
    return std::unexpected("หาตำแหน่งจริงของโปรเจกต์ " + shown_path(step.project_root) + " ไม่ได้ จึงไม่เริ่ม " +
                           step.tool);
  }
  if (auto above = judge_folders_above(step, *real_root); !above) return above;
  if (step.family != ToolFamily::kNode) return {};
  // npm puts the node_modules/.bin of the working folder and of every folder up to the project root
  // on a script's PATH, and Node looks for modules in each of them.
  const fs::path root = fs::path(step.project_root).lexically_normal();
  for (fs::path folder = fs::path(working_dir).lexically_normal(); path_within(root, folder);
       folder = folder.parent_path()) {
    if (auto own = judge_own_modules(folder, *real_root, step.tool); !own) return own;
    if (folder == root || !folder.has_relative_path()) break;
  }
  return {};
}

}  // namespace kovra::runtime::process
