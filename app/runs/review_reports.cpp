#include "app/runs/review_reports.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/unique_fd.hpp"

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

bool write_report_bytes(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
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
  // Create-new: of two saves for one run exactly one creates the file; a link there is not followed.
  core::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return unavailable("Cannot preserve report");
  if (!write_report_bytes(fd.get(), text)) return unavailable("Cannot save report");
  if (::fsync(fd.get()) != 0) return unavailable("Cannot sync report");
  return Json{{"hash", core::sha256_label(text)}, {"path", file.string()}, {"status", "SAVED"}};
}

}  // namespace kovra::app
