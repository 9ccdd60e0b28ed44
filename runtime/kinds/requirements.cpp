#include "runtime/kinds/requirements.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>

#include "core/result.hpp"
#include "runtime/scan/white_space.hpp"

namespace kovra::runtime {

namespace {

// RE2's \s is ASCII only; a requirements file written on another system may use any Unicode white
// space (the White_Space property, listed out here) around its operators.
constexpr std::string_view kWhiteSpaceClass =
    R"([\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])";

std::string requirement_pattern_text() {
  const std::string ws(kWhiteSpaceClass);
  const std::string constraint = "(?:==|!=|>=|<=|~=|>|<)" + ws + "*[0-9][A-Za-z0-9.*+!_-]*";
  // Group 1 is the name, group 2 the optional constraint list.
  return "([A-Za-z0-9][A-Za-z0-9._-]{0,99})(" + ws + "*" + constraint + "(?:" + ws + "*," + ws + "*" +
         constraint + ")*)?";
}

const RE2& requirement_pattern() {
  // Anchored by FullMatch at both ends of the trimmed line.
  static const RE2 pattern(requirement_pattern_text());
  return pattern;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (std::size_t n = white_space_at(text, pos)) {
      pos += n;
    } else {
      out.push_back(text[pos++]);
    }
  }
  return out;
}

// The installer takes a name that ends like an archive as the path of a local file, so such a line
// would install (and run) an archive from the project instead of a package from the index.
bool names_an_archive(std::string_view name) {
  constexpr std::array<std::string_view, 12> kArchiveEndings = {".whl", ".zip",     ".tar", ".tar.gz",
                                                                ".tgz", ".tar.bz2", ".tbz", ".tar.xz",
                                                                ".txz", ".tar.lz",  ".tlz", ".tar.lzma"};
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::ranges::any_of(kArchiveEndings,
                             [&](std::string_view ending) { return lower.ends_with(ending); });
}

using core::fail;

}  // namespace

std::string normalize_requirement_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool in_separator_run = false;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      if (!in_separator_run) out.push_back('-');
      in_separator_run = true;
      continue;
    }
    in_separator_run = false;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::expected<std::vector<RequirementRecord>, std::string> parse_requirements(std::string_view text) {
  // The size counts every byte as stored, byte-order marks and trailing blanks included.
  if (text.size() > kRequirementsMaxBytes) return fail(kRequirementsTooLarge);
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

  std::vector<RequirementRecord> records;
  std::set<std::string, std::less<>> seen;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    std::string_view line;
    if (newline == std::string_view::npos) {
      line = text.substr(start);
      start = text.size();
    } else {
      line = text.substr(start, newline - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      start = newline + 1;
    }

    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const std::string_view trimmed = trim_white_space(line);
    if (trimmed.empty()) continue;
    if (trimmed.size() > kRequirementLineMaxBytes || records.size() >= kRequirementsMaxPackages) {
      return fail(kRequirementsOverLimits);
    }

    re2::StringPiece name;
    re2::StringPiece constraints;
    if (!RE2::FullMatch(re2::StringPiece(trimmed.data(), trimmed.size()), requirement_pattern(), &name,
                        &constraints) ||
        names_an_archive(std::string_view(name.data(), name.size()))) {
      return fail(kRequirementsUnsupportedLine);
    }
    if (!seen.insert(normalize_requirement_name(std::string_view(name.data(), name.size()))).second) {
      return fail(kRequirementsDuplicate);
    }
    records.push_back(RequirementRecord{
        .name = std::string(name.data(), name.size()),
        .required_version = without_white_space(std::string_view(constraints.data(), constraints.size())),
        .requirement = without_white_space(trimmed),
    });
  }
  return records;
}

core::Json requirement_to_json(const RequirementRecord& record) {
  core::Json out = core::Json::object();
  out["name"] = record.name;
  out["required_version"] = record.required_version;
  out["requirement"] = record.requirement;
  return out;
}

core::Json requirements_to_json(const std::vector<RequirementRecord>& records) {
  core::Json out = core::Json::array();
  for (const auto& record : records) out.push_back(requirement_to_json(record));
  return out;
}

}  // namespace kovra::runtime
