#include "app/runs/review_reports.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/unique_fd.hpp"
#include "platform/folders/folders.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;
using core::Json;

Json unavailable(std::string_view message) { return Json{{"message", message}, {"status", "UNAVAILABLE"}}; }

// Missing when the folder does not exist yet; a link (or what cannot be inspected) is refused.
std::optional<std::string_view> folder_refusal(const fs::path& folder) {
  struct stat followed {};
  if (::stat(folder.c_str(), &followed) != 0) return std::nullopt;
  struct stat own {};
  if (::lstat(folder.c_str(), &own) != 0) return "Cannot inspect report directory";
  if (S_ISLNK(own.st_mode)) return "Report directory is a link";
  return std::nullopt;
}

}  // namespace

Json save_runtime_review(const std::optional<fs::path>& anchor, const Json& report) {
  if (!anchor || !anchor->has_parent_path() || anchor->parent_path() == *anchor) {
    return unavailable("Local report storage is unavailable");
  }
  const fs::path folder = anchor->parent_path() / std::string(kRuntimeReviewsFolder);
  const Json run_id = report.is_object() ? report.value("run_id", Json()) : Json();
  if (!run_id.is_string()) return unavailable("Missing run identity");
  const std::string& name = run_id.get_ref<const std::string&>();
  if (!core::parses_as_uuid(name)) return unavailable("Invalid run identity");
  if (auto refusal = folder_refusal(folder)) return unavailable(*refusal);
  std::error_code error;
  const bool created = fs::create_directories(folder, error);
  if (error) return unavailable("Cannot create report directory");
  if (created) ::chmod(folder.c_str(), 0700);  // reports are the user's own; a failure leaves the default

  const std::string text = core::canonical(report);
  if (text.size() > kRuntimeReviewMaxBytes) return unavailable("Report limit exceeded");
  const fs::path file = folder / (name + ".json");
  // The report goes to a temporary file beside its name, is flushed and only then renamed into place
  // without replacing anything: a kill at any moment leaves either the whole report or no file under
  // its name (so a later save of the same run can still store it), and of two saves for one run
  // exactly one places its file. A link in place of the folder is not followed.
  core::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return unavailable("Cannot preserve report");
  struct stat existing {};
  if (::fstatat(dir.get(), file.filename().c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    return unavailable("Cannot preserve report");
  }
  auto written = platform::folders::write_file_atomic_at(dir.get(), file.filename().string(), text,
                                                         platform::folders::WriteMode::kCreateNew);
  if (!written) {
    switch (written.error().stage) {
      case platform::folders::WriteStage::kCreate:
      case platform::folders::WriteStage::kPlace:
        return unavailable("Cannot preserve report");
      case platform::folders::WriteStage::kWrite:
        return unavailable("Cannot save report");
      case platform::folders::WriteStage::kFlush:
        return unavailable("Cannot sync report");
      case platform::folders::WriteStage::kFlushFolder:
        break;  // the whole report is in place under its name
    }
  }
  return Json{{"hash", core::sha256_label(text)}, {"path", file.string()}, {"status", "SAVED"}};
}

}  // namespace kovra::app
