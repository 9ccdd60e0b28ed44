#include "runtime/kinds/jar_classes.hpp"

#include <zip.h>

#include <algorithm>
#include <memory>

#include "core/ascii.hpp"
#include "core/result.hpp"
#include "runtime/files/file_access.hpp"

namespace kovra::runtime {
namespace {

constexpr std::string_view kClassSuffix = ".class";

bool is_jar_path(std::string_view path) {
  return path.size() > 4 && core::ascii_iequal(path.substr(path.size() - 4), ".jar");
}

// The binary name of an entry that is a class of a package, or nothing.
std::optional<std::string> class_of_entry(std::string_view entry) {
  if (!entry.ends_with(kClassSuffix) || entry.size() == kClassSuffix.size()) return std::nullopt;
  // A multi-release archive keeps other builds of its classes under META-INF/versions/: the base
  // entries name the same classes.
  if (entry.starts_with("META-INF/") || entry.starts_with('/')) return std::nullopt;
  std::string name(entry.substr(0, entry.size() - kClassSuffix.size()));
  const std::size_t slash = name.rfind('/');
  const std::string_view simple =
      slash == std::string::npos ? std::string_view(name) : std::string_view(name).substr(slash + 1);
  if (simple == "module-info" || simple == "package-info" || simple.empty()) return std::nullopt;
  std::ranges::replace(name, '/', '.');
  return name;
}

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

}  // namespace

std::vector<std::string> jar_paths(const CatalogSnapshot& scan) {
  std::vector<std::string> jars;
  for (const FileHash& file : scan.manifest)
    if (is_jar_path(file.path)) jars.push_back(file.path);
  for (const SkippedEntry& entry : scan.skipped)
    if (!entry.folder && is_jar_path(entry.path)) jars.push_back(entry.path);
  std::ranges::sort(jars);
  return jars;
}

std::expected<std::vector<std::string>, std::string> jar_class_names(std::string_view archive) {
  zip_error_t error;
  zip_error_init(&error);
  // The buffer is only read: libzip keeps the pointer, not a copy, for as long as the archive is open.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return std::unexpected(std::string(kJarUnreadable));
  }
  std::unique_ptr<zip_t, ArchiveCloser> opened(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!opened) {
    // Not taken over by a failed open: freed here.
    zip_source_free(source);
    return std::unexpected(std::string(kJarUnreadable));
  }
  const zip_int64_t count = zip_get_num_entries(opened.get(), 0);
  std::vector<std::string> classes;
  for (zip_int64_t index = 0; index < count; ++index) {
    const char* name = zip_get_name(opened.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
    if (name == nullptr) continue;
    if (auto binary = class_of_entry(name)) classes.push_back(std::move(*binary));
  }
  return classes;
}

std::expected<std::vector<std::string>, std::string> read_jar_classes(const ProjectSpace& project,
                                                                      std::string_view path) {
  const std::string bytes = KOVRA_TRY(open_checked(project.project_root(), path, kJarByteLimit));
  return jar_class_names(bytes);
}

}  // namespace kovra::runtime
