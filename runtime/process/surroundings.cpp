#include "runtime/process/surroundings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/utf8.hpp"
#include "platform/folders/folders.hpp"
#include "platform/fs/syscalls.hpp"
#include "platform/fs/unique_fd.hpp"
#include "runtime/files/file_access.hpp"
#include "runtime/kinds/command.hpp"
#include "runtime/process/open_folder_words.hpp"

namespace kovra::runtime::process {
namespace {

namespace fs = std::filesystem;
namespace pfs = platform::fs;
namespace folders = platform::folders;

using Judged = std::expected<void, std::string>;

// A folder above the project that others may change: "โฟลเดอร์ F เหนือโปรเจกต์" + why + what follows.
constexpr std::string_view kFolder = "โฟลเดอร์ ";
constexpr std::string_view kAboveProject = " เหนือโปรเจกต์";
constexpr std::string_view kOthersMayPlace =
    " ซึ่งผู้ใช้อื่นวางไฟล์ที่เครื่องมืออ่านจากโฟลเดอร์ชั้นบนไว้ในนั้นได้ทุกเมื่อ"
    " (เช่น node_modules, .npmrc, Cargo.toml, rust-toolchain.toml)";
constexpr std::string_view kNotStarted = " จึงไม่เริ่ม ";
constexpr std::string_view kMoveTheProject =
    ": ให้ย้ายโปรเจกต์ไปไว้ในโฟลเดอร์ของคุณเอง (เช่น ใต้โฟลเดอร์ home) แล้วเปิดโปรเจกต์จากที่นั่น";
// The folders above could not be looked at.
constexpr std::string_view kAboveUnreadable = "ตรวจสิทธิ์ของโฟลเดอร์เหนือโปรเจกต์ ";
constexpr std::string_view kAboveUnreadableEnd = " ไม่ได้";
// The project's real path could not be found.
constexpr std::string_view kNoRealPath = "หาตำแหน่งจริงของโปรเจกต์ ";
constexpr std::string_view kNoRealPathEnd = " ไม่ได้";
// Links of the project's own node_modules that lead out.
constexpr std::string_view kLinkTo = " เป็นลิงก์ไปที่ ";
constexpr std::string_view kOutsideProject = " ซึ่งอยู่นอกโปรเจกต์";
constexpr std::string_view kInstallPackageInside = ": ให้ติดตั้งแพ็กเกจไว้ในโปรเจกต์แทนลิงก์นั้น";
constexpr std::string_view kProgram = "โปรแกรม ";
constexpr std::string_view kIn = " ใน ";
constexpr std::string_view kInstallToolInside = ": ให้ติดตั้งเครื่องมือนี้ไว้ในโปรเจกต์แทนลิงก์นั้น";

// A path of the machine, quoted whole: the user needs all of it to find the place.
std::string shown_path(const fs::path& path) { return "\"" + core::utf8_decode_lossy(path.string()) + "\""; }

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

std::optional<std::string> folder_refusal(const fs::path& real_root, std::string_view what) {
  auto open_above = folders::nearest_folder_others_may_change(real_root, folders::FromWhere::kAbove);
  if (!open_above) {
    return joined(
        {kAboveUnreadable, shown_path(real_root), kAboveUnreadableEnd, kNotStarted, what, kMoveTheProject});
  }
  if (!*open_above) return std::nullopt;
  return joined({kFolder, shown_path((*open_above)->folder), kAboveProject,
                 why_others_may_change_text((*open_above)->why), kOthersMayPlace, kNotStarted, what,
                 kMoveTheProject});
}

std::expected<fs::path, std::string> real_root_of(const std::string& project_root, std::string_view what) {
  std::error_code error;
  fs::path real = fs::canonical(project_root, error);
  if (error)
    return std::unexpected(
        joined({kNoRealPath, shown_path(project_root), kNoRealPathEnd, kNotStarted, what}));
  return real;
}

// The links of the project's own node_modules, each judged relative to one open descriptor of the
// project's real root: a folder is read once, and only an entry that is a link is resolved, in one
// call that fails as soon as the resolution would leave the project.
class OwnModules {
 public:
  OwnModules(fs::path real_root, fs::path shown_root, std::string_view tool)
      : real_root_(std::move(real_root)), shown_root_(std::move(shown_root)), tool_(tool) {}

  // The node_modules of the folder `folder` (project-relative, "" for the root).
  Judged judge(const std::string& folder) {
    if (!root_ && !open_root()) return {};  // the project's root is gone: the step fails on its own
    const std::string modules = under(folder, "node_modules");
    struct stat st {};
    if (::fstatat(root_.get(), modules.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (S_ISLNK(st.st_mode)) {
      if (auto target = leads_out(modules)) return package_out(modules, *target);
    }
    return read_modules(modules);
  }

 private:
  bool open_root() {
    root_.reset(::open(real_root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return root_.valid();
  }

  static std::string under(const std::string& folder, std::string_view name) {
    return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
  }

  // `path` as a name with a folder in it ("./node_modules"): the open's stand-in on a kernel without
  // openat2 opens only a name without one, and never follows it, so it answers ENOSYS here instead.
  static std::string beneath(const std::string& path) { return "./" + path; }

  // Where the project-relative `path` leads when that is outside the project; nothing when it stays
  // inside or leads nowhere that could be outside.
  std::optional<fs::path> leads_out(const std::string& path) const {
    const int fd = pfs::real_syscalls().open_at(root_.get(), beneath(path).c_str(), O_PATH | O_CLOEXEC, 0,
                                                pfs::kResolveBeneath);
    if (fd >= 0) {
      pfs::UniqueFd close(fd);
      return std::nullopt;
    }
    // Before openat2 (kernels older than 5.6) the entry's end is found by its real path.
    if (errno != EXDEV && errno != ENOSYS) return std::nullopt;  // nowhere, a loop: nothing is taken from it
    // The resolution left the project on its way, or the link is absolute: where it ends decides (an
    // absolute link may lead back inside).
    std::error_code error;
    const fs::path target = fs::weakly_canonical(real_root_ / path, error);
    if (error) return std::nullopt;
    if (path_within(real_root_, target)) return std::nullopt;
    return target;
  }

  Judged package_out(const std::string& path, const fs::path& target) const {
    return std::unexpected(joined({shown_path(shown_root_ / path), kLinkTo, shown_path(target),
                                   kOutsideProject, kNotStarted, tool_, kInstallPackageInside}));
  }

  Judged program_out(const std::string& bin, std::string_view name, const fs::path& target) const {
    return std::unexpected(
        joined({kProgram, shown_path(name), kIn, shown_path(shown_root_ / bin), kLinkTo, shown_path(target),
                kOutsideProject, kNotStarted, tool_, kInstallToolInside}));
  }

  // Calls `each` (name, its type: DT_LNK, DT_DIR or another) for every entry of the project-relative
  // folder `path`, reached through links inside the project (each was judged before it is read);
  // nothing when it is no folder.
  template <typename Each>
  Judged each_entry(const std::string& path, Each each) const {
    int fd = pfs::real_syscalls().open_at(root_.get(), beneath(path).c_str(),
                                          O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, pfs::kResolveBeneath);
    if (fd < 0 && errno == ENOSYS)
      fd = ::openat(root_.get(), path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      pfs::UniqueFd close(fd);
      return {};
    }
    Judged judged;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      judged = each(name, type);
      if (!judged) break;
    }
    ::closedir(listing);
    return judged;
  }

  // node_modules: its packages, the packages of its @scope folders, the programs of its .bin.
  Judged read_modules(const std::string& modules) const {
    return each_entry(modules, [&](std::string_view name, unsigned char type) -> Judged {
      const std::string entry = under(modules, name);
      if (type == DT_LNK) {
        if (auto target = leads_out(entry)) return package_out(entry, *target);
      }
      if (type != DT_LNK && type != DT_DIR) return {};
      if (name == ".bin") return read_programs(entry);
      if (name.starts_with('@')) return read_scope(entry);
      return {};
    });
  }

  Judged read_scope(const std::string& scope) const {
    return each_entry(scope, [&](std::string_view name, unsigned char type) -> Judged {
      if (type != DT_LNK) return {};
      const std::string entry = under(scope, name);
      if (auto target = leads_out(entry)) return package_out(entry, *target);
      return {};
    });
  }

  Judged read_programs(const std::string& bin) const {
    return each_entry(bin, [&](std::string_view name, unsigned char type) -> Judged {
      if (type != DT_LNK) return {};
      if (auto target = leads_out(under(bin, name))) return program_out(bin, name, *target);
      return {};
    });
  }

  fs::path real_root_;
  fs::path shown_root_;  // the root as the step names it, for the messages
  std::string_view tool_;
  pfs::UniqueFd root_;
};

// The tool a refusal names: the step's own word for it, else the program's name.
std::string tool_of(const RunCommand& command) {
  if (!command.surroundings.tool.empty()) return command.surroundings.tool;
  return fs::path(command.program_name.empty() ? command.program : command.program_name).filename().string();
}

}  // namespace

std::optional<std::string> steps_refused_where_it_lies(const std::string& project_root,
                                                       std::string_view what) {
  auto real_root = real_root_of(project_root, what);
  if (!real_root) return real_root.error();
  return folder_refusal(*real_root, what);
}

std::expected<void, std::string> check_step_surroundings(const RunCommand& command) {
  const std::string tool = tool_of(command);
  // A command that names no project runs in it: the folder it runs in is the project's or below it.
  const std::string& project_root =
      command.surroundings.project_root.empty() ? command.working_dir : command.surroundings.project_root;
  auto real_root = real_root_of(project_root, tool);
  if (!real_root) return std::unexpected(real_root.error());
  if (auto refused = folder_refusal(*real_root, tool)) return std::unexpected(std::move(*refused));
  if (command.surroundings.family != ToolFamily::kNode) return {};

  // npm puts the node_modules/.bin of the working folder and of every folder up to the project root
  // on a script's PATH, and Node looks for modules in each of them.
  const fs::path root = fs::path(project_root).lexically_normal();
  const fs::path inside = fs::path(command.working_dir).lexically_normal().lexically_relative(root);
  std::string folder =
      inside.empty() || inside == "." || *inside.begin() == ".." ? std::string() : inside.string();
  if (!folder.empty() && folder.back() == '/') folder.pop_back();
  OwnModules modules(*real_root, root, tool);
  for (;;) {
    if (auto judged = modules.judge(folder); !judged) return judged;
    if (folder.empty()) return {};
    const std::size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
  }
}

}  // namespace kovra::runtime::process
