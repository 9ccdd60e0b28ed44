// A write whose project lock cannot be taken at all says, after its refusal, which folder or file
// stands in the way, what is wrong with it and what to do: the cases a user met after a `sudo -E` run,
// a read-only settings folder, a link in place of the lock folder, a home that cannot be used, a
// settings folder on a read-only mount and a folder in place of the lock file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "runtime/files/testdata/mount_namespace.hpp"
#include "runtime/files/testdata/ordinary_user.hpp"
#include "runtime/files/testdata/temp_project.hpp"
#include "runtime/files/writer.hpp"

namespace kovra::runtime {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kLockRefused = "ยังไม่เขียนไฟล์: ล็อกโปรเจกต์สำหรับเขียนไม่ได้: ";
// The user the writing child becomes when the tests run as root (testing::as_ordinary_user).
constexpr uid_t kOrdinary = 65534;

PlanFile plan_edit(std::string path, const std::string& original, std::string content) {
  PlanFile f{std::move(path), std::move(content), "", std::nullopt};
  f.content_hash = core::sha256_label(f.content);
  f.original_content_hash = core::sha256_label(original);
  return f;
}

// Hands the path to the user who writes (the child's "nobody" when the tests run as root).
void give_to_writer(const stdfs::path& path) {
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(path.c_str(), kOrdinary, kOrdinary), 0) << path;
  }
}

void make_folder(const stdfs::path& path, mode_t mode, bool writers) {
  stdfs::create_directory(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  if (writers) give_to_writer(path);
}

// The lock file's name for the project folder, as the project's write lock names it.
std::string lock_name(const stdfs::path& root) {
  struct stat st {};
  EXPECT_EQ(::stat(root.c_str(), &st), 0);
  return "project-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + ".lock";
}

TEST(WriteLockObstacle, ARefusedLockNamesTheFolderOrFileItsFaultAndWhatToDo) {
  struct Paths {
    stdfs::path base;    // the case's own folder, the writer's
    stdfs::path config;  // XDG_CONFIG_HOME
    stdfs::path app;     // the application's settings folder
    stdfs::path locks;   // its lock folder
    stdfs::path file;    // the project's lock file
  };
  struct Case {
    const char* name;
    bool needs_root;  // another user's folder or file can be made only by root
    std::function<void(const Paths&)> set;
    // HOME for the writer instead of XDG_CONFIG_HOME; empty: XDG_CONFIG_HOME is the case's config.
    std::function<stdfs::path(const Paths&)> home;
    std::function<std::vector<std::string>(const Paths&)> said;  // what the message holds
    // What the message tells the user to remove: removed, the write goes through.
    std::function<stdfs::path(const Paths&)> remove;
    // Advice that cannot work here, which the message must not give.
    std::vector<std::string> unsaid;
    // A folder mounted read-only (on itself) while the write runs.
    std::function<stdfs::path(const Paths&)> read_only;
  };
  const std::vector<Case> cases = {
      {"the lock folder left to root by a sudo run", true,
       [](const Paths& p) {
         make_folder(p.config, 0700, true);
         make_folder(p.app, 0700, true);
         make_folder(p.locks, 0700, false);
       },
       nullptr,
       [](const Paths& p) -> std::vector<std::string> {
         return {"โฟลเดอร์ " + p.locks.string() + " เป็นของผู้ใช้ root ไม่ใช่ของผู้ใช้นี้", "sudo chown -R",
                 " " + p.locks.string() + " แล้วลองใหม่"};
       },
       nullptr},
      {"the settings folder left to root", true,
       [](const Paths& p) {
         make_folder(p.config, 0700, true);
         make_folder(p.app, 0755, false);
       },
       nullptr,
       [](const Paths& p) -> std::vector<std::string> {
         return {"โฟลเดอร์ " + p.app.string() + " เป็นของผู้ใช้ root", "sudo chown -R",
                 " " + p.app.string() + " แล้วลองใหม่"};
       },
       nullptr},
      {"the configuration folder set read-only", false,
       [](const Paths& p) { make_folder(p.config, 0555, true); }, nullptr,
       [](const Paths& p) -> std::vector<std::string> {
         return {"โฟลเดอร์ " + p.config.string() + " มีสิทธิ์ 0555 ผู้ใช้นี้เขียนหรือเข้าไม่ได้",
                 "chmod u+rwx " + p.config.string() + " แล้วลองใหม่"};
       },
       nullptr},
      {"a link in place of the lock folder", false,
       [](const Paths& p) {
         make_folder(p.config, 0700, true);
         make_folder(p.app, 0700, true);
         make_folder(p.base / "elsewhere", 0700, true);
         stdfs::create_directory_symlink(p.base / "elsewhere", p.locks);
         give_to_writer(p.locks);
       },
       nullptr,
       [](const Paths& p) -> std::vector<std::string> {
         return {p.locks.string() + " เป็นลิงก์ไปที่ " + (p.base / "elsewhere").string() + " ไม่ใช่โฟลเดอร์",
                 "rm " + p.locks.string() + " แล้วลองใหม่"};
       },
       [](const Paths& p) { return p.locks; }},
      {"a home that does not exist and cannot be made", false,
       [](const Paths& p) { make_folder(p.base / "closed", 0555, true); },
       [](const Paths& p) { return p.base / "closed" / "home"; },
       [](const Paths& p) -> std::vector<std::string> {
         return {"โฟลเดอร์ตั้งค่า " + (p.base / "closed" / "home" / ".config").string() + " ไม่มีอยู่และสร้างไม่ได้",
                 "ตั้ง HOME หรือ XDG_CONFIG_HOME"};
       },
       nullptr},
      {"a lock file a root run left behind", true,
       [](const Paths& p) {
         make_folder(p.config, 0700, true);
         make_folder(p.app, 0700, true);
         make_folder(p.locks, 0700, true);
         std::ofstream(p.file).put('\n');
         ASSERT_EQ(::chmod(p.file.c_str(), 0600), 0);
       },
       nullptr,
       [](const Paths& p) -> std::vector<std::string> {
         return {"ไฟล์ล็อก " + p.file.string() + " เป็นของผู้ใช้ root มีสิทธิ์ 0600 ผู้ใช้นี้เปิดไม่ได้",
                 "rm -f " + p.file.string() + " แล้วลองใหม่"};
       },
       [](const Paths& p) { return p.file; }},
      {"the lock folder on a read-only mount",
       true,
       [](const Paths& p) {
         make_folder(p.config, 0700, true);
         make_folder(p.app, 0700, true);
         make_folder(p.locks, 0755, true);
       },
       nullptr,
       [](const Paths& p) -> std::vector<std::string> {
         return {"โฟลเดอร์ " + p.locks.string() + " อยู่บนระบบไฟล์ที่ mount แบบอ่านอย่างเดียว (read-only)",
                 "ตั้ง XDG_CONFIG_HOME เป็นโฟลเดอร์ของผู้ใช้นี้ที่เขียนได้"};
       },
       nullptr,
       {"chmod", "chown", "rm "},
       [](const Paths& p) { return p.locks; }},
      {"the settings folder on a read-only mount, its lock folder not made yet",
       true,
       [](const Paths& p) {
         make_folder(p.config, 0700, true);
         make_folder(p.app, 0755, true);
       },
       nullptr,
       [](const Paths& p) -> std::vector<std::string> {
         return {"โฟลเดอร์ " + p.app.string() + " อยู่บนระบบไฟล์ที่ mount แบบอ่านอย่างเดียว (read-only)"};
       },
       nullptr,
       {"chmod", "chown"},
       [](const Paths& p) { return p.app; }},
      {"a folder in place of the lock file",
       false,
       [](const Paths& p) {
         make_folder(p.config, 0700, true);
         make_folder(p.app, 0700, true);
         make_folder(p.locks, 0700, true);
         make_folder(p.file, 0700, true);
       },
       nullptr,
       [](const Paths& p) -> std::vector<std::string> {
         return {"ไฟล์ล็อก " + p.file.string() + " เป็นโฟลเดอร์ ไม่ใช่ไฟล์",
                 "rm -r " + p.file.string() + " แล้วลองใหม่"};
       },
       [](const Paths& p) { return p.file; },
       {"rm -f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    testing::TempProject t(testing::TempProject::Reach::kOtherUsers);
    t.write("a.rs", "old");
    for (const auto& entry : stdfs::recursive_directory_iterator(t.outside())) give_to_writer(entry.path());
    give_to_writer(t.outside());
    Paths p;
    p.base = t.outside();
    p.config = p.base / "config";
    p.app = p.config / "com.kovra.desktop";
    p.locks = p.app / "locks";
    p.file = p.locks / lock_name(t.root());
    c.set(p);
    const ProjectRoot project = t.project();
    const auto write = [&] {
      return testing::as_ordinary_user([&] {
        if (c.home) {
          ::unsetenv("XDG_CONFIG_HOME");
          ::setenv("HOME", c.home(p).c_str(), 1);
        } else {
          ::setenv("XDG_CONFIG_HOME", p.config.c_str(), 1);
        }
        const std::vector<PlanFile> plan = {plan_edit("a.rs", "old", "new")};
        auto refused = secure_apply(project, plan, nullptr);
        std::string out = refused ? "written" : refused.error().message;
        if (c.remove) {
          std::error_code error;
          stdfs::remove(c.remove(p), error);
          auto again = secure_apply(project, plan, nullptr);
          out += "\n" + (again ? std::string("written") : again.error().message);
        }
        return out;
      });
    };
    std::string reported;
    if (c.read_only) {
      const stdfs::path folder = c.read_only(p);
      const auto mounted = testing::with_own_mounts(
          [&folder] {
            return ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                   ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
          },
          write);
      if (!mounted) continue;  // this machine allows no mount namespace
      reported = *mounted;
    } else {
      reported = write();
    }
    const std::string message = reported.substr(0, reported.find('\n'));
    EXPECT_TRUE(message.starts_with(kLockRefused)) << reported;
    for (const std::string& part : c.said(p))
      EXPECT_NE(message.find(part), std::string::npos) << part << "\n" << message;
    for (const std::string& part : c.unsaid)
      EXPECT_EQ(message.find(part), std::string::npos) << part << "\n" << message;
    if (c.remove) {
      EXPECT_TRUE(reported.ends_with("\nwritten")) << reported;
      EXPECT_EQ(t.read("a.rs"), "new");
    } else {
      EXPECT_EQ(t.read("a.rs"), "old");
    }
  }
}

}  // namespace
}  // namespace kovra::runtime
