// Requirements file: a Python project's "requirements.txt" is installed from only in a narrow form,
// one package name a line with optional version constraints. Options, includes, URLs, local paths,
// archive file names, extras, markers and hashes are refused, because each of them lets the file
// decide where code is fetched from or what runs during the install.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kovra::runtime {

inline constexpr std::size_t kRequirementsMaxBytes = 32'768;
inline constexpr std::size_t kRequirementsMaxPackages = 64;
inline constexpr std::size_t kRequirementLineMaxBytes = 512;

inline constexpr std::string_view kRequirementsTooLarge = "requirements.txt เกิน 32 KiB";
inline constexpr std::string_view kRequirementsOverLimits =
    "requirements.txt เกินขอบเขต 64 packages/512 bytes ต่อบรรทัด";
inline constexpr std::string_view kRequirementsUnsupportedLine =
    "requirements.txt รองรับชื่อแพ็กเกจและเงื่อนไขเวอร์ชัน; ไม่รับ URL, options, includes หรือ editable install";
inline constexpr std::string_view kRequirementsDuplicate = "requirements.txt มีแพ็กเกจซ้ำ";

// One accepted line of "requirements.txt".
struct RequirementRecord {
  std::string name;              // as written, case kept
  std::string required_version;  // the constraints without white space; "" when none
  std::string requirement;       // the whole line without comment and white space
  bool operator==(const RequirementRecord&) const = default;
};

// The records in file order, or the one message that refuses the file (the caller reports it as
// is; it never names the line). Reads no file and keeps no state.
std::expected<std::vector<RequirementRecord>, std::string> parse_requirements(std::string_view text);

// The key under which two lines name the same package: ASCII letters lower-cased and every run of
// "-", "_" and "." replaced by one "-".
std::string normalize_requirement_name(std::string_view name);

// {name, required_version, requirement}, members in byte order.
core::Json requirement_to_json(const RequirementRecord& record);
core::Json requirements_to_json(const std::vector<RequirementRecord>& records);

}  // namespace kovra::runtime
