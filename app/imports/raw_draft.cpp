/*
 * Turns a project into one JSON text and reads such a text back from a picked file. The export
 * scans, previews the listed files and scans again, and it gives up at the first difference
 * instead of returning a mixture of two states. The reader checks the path before opening, the
 * descriptor after opening and the byte count while reading, because the file can change between
 * these steps. Its result is the raw bytes; the JSON is not parsed here.
 */
#include "app/imports/raw_draft.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"

namespace kovra::app {
namespace {

using core::fail;
std::unexpected<std::string> system_error(int error) {
  return std::unexpected(std::string(std::strerror(error)));
}

std::string_view left_out_reason(runtime::SkipReason reason) {
  switch (reason) {
    case runtime::SkipReason::kName:
      return kLeftOutName;
    case runtime::SkipReason::kLink:
      return kLeftOutLink;
    case runtime::SkipReason::kMount:
      return kLeftOutMount;
    case runtime::SkipReason::kNotRegular:
      return kLeftOutNotRegular;
    case runtime::SkipReason::kSecret:
      return kLeftOutSecret;
    case runtime::SkipReason::kLarge:
      return kLeftOutTooLarge;
    case runtime::SkipReason::kNonText:
      return kLeftOutNotText;
  }
  // Reached only by a value outside the enumerators above.
  return kLeftOutNotText;
}

}  // namespace

std::expected<RawDraft, std::string> build_raw_export(const runtime::ProjectSpace& project) {
  auto first = runtime::scan_project_space(project);
  if (!first) return std::unexpected(first.error());
  if (first->manifest.empty()) return fail(kDraftNoFiles);

  core::Json files = core::Json::array();
  for (const runtime::FileHash& listed : first->manifest) {
    auto preview = runtime::preview_file(project, project.id, listed.path);
    if (!preview) return std::unexpected(preview.error());
    // The preview reads the file again, so its hash shows an edit made since the scan.
    if (preview->content_hash != listed.content_hash) return fail(kDraftFileChanged);
    files.push_back(core::Json{{"content", std::move(preview->content)},
                               {"content_hash", std::move(preview->content_hash)},
                               {"relative_path", listed.path}});
  }

  auto second = runtime::scan_project_space(project);
  if (!second) return std::unexpected(second.error());
  // Catches what the previews cannot see, such as a file added after the first scan or one edited
  // after its own preview.
  if (second->manifest != first->manifest) return fail(kRawDraftProjectChanged);

  // Members of a JSON object print in ascending byte order; non-ASCII text stays raw UTF-8 and
  // control characters other than the short escapes print as \u00xx in lower case.
  const std::size_t count = files.size();
  std::string text = core::Json{{"files", std::move(files)}, {"format", kRawDraftFormat}}.dump(2);
  if (text.size() > kRawDraftLimit) return fail(kDraftTooLarge);
  // Taken from the second scan, the later of the two; only the manifests were compared, so the
  // skipped entries may differ from the first scan's.
  std::vector<LeftOutEntry> left_out;
  left_out.reserve(second->skipped.size());
  for (const runtime::SkippedEntry& entry : second->skipped)
    left_out.push_back({entry.path, left_out_reason(entry.reason), entry.folder});
  return RawDraft{std::move(text), count, std::move(left_out)};
}

std::expected<std::string, std::string> read_raw_plan_file(const std::string& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return system_error(errno);
  // A link is never followed, and a folder, pipe, socket or device is no text file.
  if (!S_ISREG(link.st_mode)) return fail(kDraftPlainFileOnly);

  // `O_NOFOLLOW` refuses a link put at the path since `lstat`, and `O_NONBLOCK` keeps a pipe put
  // there from blocking the open until a writer comes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return system_error(errno);
  // Closes the descriptor on every return below, errors included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return system_error(errno);
  // Something else than what was looked at may have been put at the path in between.
  if (!S_ISREG(opened.st_mode) && !S_ISDIR(opened.st_mode)) return fail(kDraftReparsePoint);
  // A file already over the limit is refused here without reading it; the loop below still counts,
  // since the file may grow.
  if (S_ISDIR(opened.st_mode) || opened.st_size > static_cast<off_t>(kRawDraftLimit))
    return fail(kDraftFileTooLarge);

  std::string bytes;
  char buffer[65536];
  while (bytes.size() <= kRawDraftLimit) {
    // Asks for at most one byte beyond the limit, enough to notice growth without reading it all.
    // After fifteen full reads (983,040 bytes) `want` is 16,961, and with exactly 1,000,000 bytes
    // held it is 1.
    const std::size_t want = std::min(sizeof buffer, kRawDraftLimit + 1 - bytes.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (bytes.size() > kRawDraftLimit) return fail(kDraftGrewTooLarge);
  // Checked on the whole text, since a read may end in the middle of a multi-byte character.
  if (!core::is_valid_utf8(bytes)) return fail(kDraftNotUtf8);
  return bytes;
}

}  // namespace kovra::app
