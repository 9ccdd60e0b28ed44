#include "runtime/kinds/tool_lookup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <vector>

#include "platform/folders/access_judge.hpp"
#include "platform/folders/place_reads.hpp"
#include "runtime/kinds/open_folder_words.hpp"
#include "runtime/kinds/unanswered_words.hpp"

namespace kovra::runtime {

namespace {

// A program installed where the lookup may not take it: "พบ node ที่ "P" (ไปที่ "R") แต่ไม่ใช้" and why,
// with what to do.
constexpr std::string_view kFound = "พบ ";
constexpr std::string_view kAt = " ที่ ";
constexpr std::string_view kLeadingTo = " (ไปที่ ";
constexpr std::string_view kLeadingToEnd = ")";
constexpr std::string_view kButNotUsed = " แต่ไม่ใช้";
constexpr std::string_view kInProject =
    " เพราะอยู่ในโปรเจกต์ (โปรเจกต์นำเครื่องมือของตัวเองมาแทนเครื่องมือของเครื่องไม่ได้): ให้ติดตั้ง ";
constexpr std::string_view kInstallOutside = " ไว้นอกโปรเจกต์ แล้วเปิด Desktop ใหม่";
constexpr std::string_view kOthersMayChangeIt = " ผู้ใช้อื่นเปลี่ยนโปรแกรมนี้ได้ทุกเมื่อ";
constexpr std::string_view kInstallInOwnFolder = ": ให้ติดตั้ง ";
constexpr std::string_view kInstallInOwnFolderEnd =
    " ไว้ในโฟลเดอร์ที่มีแต่คุณและ root เปลี่ยนได้ (หรือให้ผู้ดูแลเครื่องปิดสิทธิ์เขียนของผู้อื่นที่นั่น)"
    " แล้วเปิด Desktop ใหม่";

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool inside(std::string_view folder, std::string_view path) {
  if (folder.empty()) return false;
  if (folder == "/") return true;
  return path == folder ||
         (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

std::string canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// What the lookup makes of a candidate `folder`/`name`.
struct Candidate {
  std::string real;    // its real path when the lookup takes it
  std::string passed;  // why it was passed over although a program is installed there
  // A place on its way that did not answer: the lookup stops there, as a shell would wait there.
  std::string unanswered;
};

std::string passed_over(std::string_view name, const std::string& candidate, const std::string& real,
                        std::string_view why) {
  return sentence(
      {kFound, name, kAt, shown_path(candidate),
       real == candidate ? std::string() : sentence({kLeadingTo, shown_path(real), kLeadingToEnd}),
       kButNotUsed, why});
}

// The candidate as the lookup judges it: a regular executable file whose folder and real path lie
// outside the root (a link kept inside the project could be turned to a project script later), and
// no part of which, on the way to it and above it, someone besides the user and root may change
// (a version probe runs it before any step).
Candidate judge_candidate(const std::string& root, const std::string& folder, const std::string& candidate,
                          std::string_view name, platform::folders::PlaceJudge& judge) {
  if (auto waiting = platform::folders::known_unanswered(candidate)) return {{}, {}, std::move(*waiting)};
  std::string real;
  std::string real_folder;
  {
    const platform::folders::ReadingPlace reading(candidate);
    real = canonical(candidate);
    struct stat st {};
    if (real.empty() || ::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(real.c_str(), X_OK) != 0)
      return {};
    real_folder = canonical(folder);
  }
  if (inside(root, real_folder) || inside(root, real))
    return {{}, passed_over(name, candidate, real, sentence({kInProject, name, kInstallOutside}))};
  auto judged = judge.place(candidate);
  if (!judged && judged.error().error == platform::folders::kNoAnswer)
    return {{}, {}, judged.error().folder.string()};
  if (judged && !*judged) return {real, {}};
  const Refusing found = judged ? Refusing(**judged) : Refusing(std::unexpected(judged.error()));
  return {{},
          passed_over(name, candidate, real,
                      sentence({place_clause(real, found), found ? kOthersMayChangeIt : "",
                                kInstallInOwnFolder, name, kInstallInOwnFolderEnd}))};
}

std::string canonical_root(std::string_view captured_root) {
  // The project root is compared in its canonical form, as every candidate is.
  const platform::folders::ReadingPlace reading(captured_root);
  std::string root = canonical(std::string(captured_root));
  return root.empty() ? std::string(captured_root) : root;
}

std::string changed_program_text(const std::string& path) {
  return "โปรแกรม " + path + " เปลี่ยนไปหลังการตรวจ ยังไม่ได้เริ่มรัน";
}

// `look_up` on a thread of its own, waited for until one of its reads goes unanswered (a folder on a
// mount whose server or daemon stopped): then the lookup fails naming that place, and the tool `name`
// is not started.
template <typename T>
std::expected<T, std::string> looked_up_within(std::function<std::expected<T, std::string>()> look_up,
                                               std::string_view name) {
  auto answer = platform::folders::answer_within(std::move(look_up));
  if (!answer) return std::unexpected(unanswered_refusal(answer.error().place, name));
  return std::move(*answer);
}

}  // namespace

std::string missing_tool_message(std::string_view name) {
  return "ไม่พบ " + std::string(name) +
         " ในเครื่อง กรุณาติดตั้งเครื่องมือที่โปรเจกต์ต้องใช้แล้วเปิด Desktop ใหม่ "
         "(Kovra ยังไม่ได้ติดตั้งหรือรันให้อัตโนมัติ)";
}

namespace {

std::expected<FoundTool, std::string> look_up_tool(std::string_view captured_root, std::string_view name) {
  std::vector<std::string> folders;
  if (std::getenv("CARGO_HOME") != nullptr) folders.push_back(env_text("CARGO_HOME") + "/bin");
  if (std::getenv("HOME") != nullptr) folders.push_back(env_text("HOME") + "/.cargo/bin");
  if (std::getenv("PATH") != nullptr) {
    const std::string path = env_text("PATH");
    std::size_t start = 0;
    for (;;) {
      const std::size_t colon = path.find(':', start);
      folders.push_back(path.substr(start, colon == std::string::npos ? colon : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  const std::string root = canonical_root(captured_root);
  // A program installed where the lookup may not take it is named with why, never reported missing.
  std::string first_passed;
  // A name with a "/" would leave the folder it is looked up in.
  if (!name.empty() && name.find('/') == std::string_view::npos) {
    platform::folders::PlaceJudge judge;
    for (const auto& folder : folders) {
      // Relative entries such as "." would search wherever the desktop happens to run.
      if (folder.empty() || folder.front() != '/') continue;
      const std::string candidate = folder + "/" + std::string(name);
      Candidate judged = judge_candidate(root, folder, candidate, name, judge);
      if (!judged.unanswered.empty()) return std::unexpected(unanswered_refusal(judged.unanswered, name));
      if (!judged.real.empty())
        return FoundTool{judged.real, judged.real == candidate ? std::string() : candidate};
      if (first_passed.empty()) first_passed = std::move(judged.passed);
    }
  }
  if (!first_passed.empty()) return std::unexpected(std::move(first_passed));
  return std::unexpected(missing_tool_message(name));
}

}  // namespace

std::expected<FoundTool, std::string> find_tool(std::string_view captured_root, std::string_view name) {
  return looked_up_within<FoundTool>(
      [root = std::string(captured_root), name = std::string(name)] { return look_up_tool(root, name); },
      name);
}

std::expected<std::string, std::string> find_tool_in_cargo_or_path(std::string_view captured_root,
                                                                   std::string_view name) {
  auto found = find_tool(captured_root, name);
  if (!found) return std::unexpected(std::move(found).error());
  return std::move(found->path);
}

std::expected<void, std::string> recheck_tool_program(std::string_view captured_root,
                                                      std::string_view program) {
  const std::string path(program);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::unexpected(changed_program_text(path));
  return looked_up_within<void>(
      [root = std::string(captured_root), path, slash]() -> std::expected<void, std::string> {
        platform::folders::PlaceJudge judge;
        const Candidate judged =
            judge_candidate(canonical_root(root), path.substr(0, slash), path, path, judge);
        if (!judged.unanswered.empty()) return std::unexpected(unanswered_refusal(judged.unanswered, path));
        if (judged.real.empty()) return std::unexpected(changed_program_text(path));
        return {};
      },
      path);
}

std::expected<core::UniqueFd, std::string> check_input_file_handle(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ELOOP) return std::unexpected("Input ต้องเป็นไฟล์");
    return std::unexpected("เปิดไฟล์ input ไม่ได้");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected("ตรวจ input ไม่ได้");
  if (!S_ISREG(st.st_mode)) return std::unexpected("Input ต้องเป็นไฟล์");
  // Later reads of the held handle should block normally.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected("Input ไม่ผ่าน link หรือ handle ที่ตรวจไม่ได้");
  }
  return fd;
}

std::expected<PythonLauncher, std::string> find_python_launcher(std::string_view captured_root) {
  for (std::string_view name : {"python3", "python"}) {
    if (auto program = find_tool(captured_root, name)) {
      return PythonLauncher{std::move(program->path), {}, std::move(program->name)};
    }
  }
  return std::unexpected(std::string(kPythonLauncherMissing));
}

}  // namespace kovra::runtime
