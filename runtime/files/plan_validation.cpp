/*
 * Decides whether a list of files may go on to be written, by judging the names, hashes and sizes
 * in memory. Each path passes length, then characters, then component rules, then file kind; the
 * first failure comes back as a PathRule, which doubles as the index of the text shown to the
 * user. The plan check runs that path rule first for each file, then compares folded names in a
 * set, and makes a second pass once the set is complete. Import and apply share this check and
 * differ in one flag and one pre-check.
 */
#include "runtime/files/plan_validation.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include "core/ascii.hpp"
#include "core/hash.hpp"
#include "core/utf8.hpp"

namespace kovra::runtime {
namespace {

using core::ascii_iequal;
using core::ascii_lower;

// Counts bytes, slashes included, not characters: a Thai letter takes three bytes, so 170 of them
// make 510 and 171 are too long.
constexpr std::size_t kMaxPathBytes = 512;

constexpr std::string_view kMsgFileCount = "จำนวนไฟล์สำหรับ Apply ไม่ถูกต้อง";
constexpr std::string_view kMsgBadPlan = "เส้นทาง/hash/ประเภทแผน Apply ไม่ถูกต้อง";
constexpr std::string_view kMsgTooLarge = "แผน Apply เกินขนาด ไม่มีเนื้อหาถูกตัด";
constexpr std::string_view kMsgFileFolder = "ไฟล์กับโฟลเดอร์ในแผนขัดกัน";
constexpr std::string_view kMsgImportNewOnly = "ต้นร่างนำเข้าได้เฉพาะไฟล์ใหม่";

// Compared with whole components, the last one included: a file named "build" is refused here,
// while "build.py" and "distribution" pass this rule.
constexpr std::array<std::string_view, 5> kGeneratedFolders = {"dist", "build", "target", "vendor",
                                                               "node_modules"};

// Windows device names; the last three of each family end in the superscript digits 1, 2, 3.
constexpr std::array<std::string_view, 28> kDeviceNames = {
    "con",  "prn",  "aux",  "nul",       "com1",      "com2",      "com3",      "com4",     "com5", "com6",
    "com7", "com8", "com9", "com\u00B9", "com\u00B2", "com\u00B3", "lpt1",      "lpt2",     "lpt3", "lpt4",
    "lpt5", "lpt6", "lpt7", "lpt8",      "lpt9",      "lpt\u00B9", "lpt\u00B2", "lpt\u00B3"};

// Lower case and without the dot, to match the text after a path's last dot. The refusal message
// lists them in this same order.
constexpr std::array<std::string_view, 26> kFileKinds = {
    "h",   "rs",  "js",  "ts",  "md",  "py",  "cc",  "hh",  "css", "mjs",  "cjs",  "tsx",  "mts",
    "cts", "svg", "txt", "sql", "pyi", "cpp", "cxx", "hpp", "hxx", "toml", "html", "json", "java"};

// What each rule of the path asks, said after the file it refused, in the order of PathRule.
constexpr std::array<std::string_view, 9> kRuleTexts = {
    "เส้นทางไฟล์ต้องยาว 1 ถึง 512 bytes",
    "ชื่อมีอักขระที่ใช้ไม่ได้ (< > \" * : ? \\ | อักขระควบคุม อักขระที่มองไม่เห็น หรือไม่ใช่ UTF-8)",
    "เส้นทางมีส่วนที่ว่าง หรือเป็น . หรือ ..",
    "ไฟล์หรือโฟลเดอร์ที่ขึ้นต้นด้วยจุด แผนเขียนได้เฉพาะ .gitignore",
    "ชื่อที่ลงท้ายด้วยจุดหรือช่องว่างใช้ไม่ได้",
    "dist, build, target, vendor และ node_modules เป็นที่ของสิ่งที่เครื่องมือสร้างเอง แผนจึงไม่เขียนในชื่อเหล่านี้",
    "ชื่อนี้เป็นชื่ออุปกรณ์ที่ Windows สงวนไว้ (con, prn, aux, nul, com1–com9, lpt1–lpt9) "
    "ใช้เป็นชื่อไฟล์ไม่ได้ไม่ว่าจะมีนามสกุลอะไร",
    "build.rs ที่โฟลเดอร์หลักเป็น build script ที่ Cargo รันทุกครั้งที่ build แผนจึงไม่เขียน",
    // Followed by the kinds a plan may write.
    "ชนิดไฟล์นี้ (ดูจากนามสกุล) แผนยังเขียนไม่ได้ · แผนเขียนได้เฉพาะไฟล์",
};
// A rule added before kFileKind without a matching text stops the build. Order is not checked
// here, so texts and enumerators must be moved together.
static_assert(static_cast<std::size_t>(PathRule::kFileKind) + 1 == kRuleTexts.size());

// " .h .rs ... .java และ .gitignore": every kind a plan may write, in the rule's own order.
std::string kinds_a_plan_may_write() {
  std::string out;
  for (std::string_view kind : kFileKinds) out += " ." + std::string(kind);
  return out + " และ .gitignore";
}

// The path as a message may show it: at most 512 bytes, bytes that are not UTF-8 as U+FFFD, and every
// character that would not be seen (a control, a bidirectional control, a zero-width character)
// written as a backslash, "u" and its hexadecimal code point in braces, so the name shown is the name
// refused.
std::string path_as_shown(std::string_view path) {
  // The cut counts bytes and may split a character; the lossy decoding turns the broken end into
  // U+FFFD, so the loop below reads well-formed text.
  const std::string text = core::utf8_decode_lossy(path.substr(0, kMaxPathBytes));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::string out;
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    const bool unseen = c <= 0x1F || (c >= 0x7F && c <= 0x9F) || u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL) ||
                        u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
    if (!unseen) {
      out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
      continue;
    }
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, "\\u{%04X}", static_cast<unsigned>(c));
    out += escaped;
  }
  if (path.size() > kMaxPathBytes) out += "…";
  return out;
}

// "/" is absent because it separates components. The backslash is refused, so splitting on "/"
// finds the same components that Windows would.
bool is_forbidden_ascii(unsigned char c) {
  switch (c) {
    case '<':
    case '>':
    case '"':
    case '*':
    case ':':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return c <= 0x1F || c == 0x7F;
  }
}

// Valid UTF-8 assumed. U+0080..U+009F are encoded as C2 80..C2 9F.
bool has_forbidden_character(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (is_forbidden_ascii(c)) return true;
    // In valid UTF-8 the byte C2 occurs only as a lead byte, so this cannot misread the middle of
    // another character. C2 85 is refused, C2 A9 (©) passes.
    if (c == 0xC2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::optional<PathRule> component_refused_by(std::string_view component, bool is_last) {
  // Must come first: front() and back() below are undefined on an empty view.
  if (component.empty() || component == "." || component == "..") return PathRule::kComponent;
  // The exception is exact in case and position: "src/.gitignore" passes, ".gitignore/a.rs" does
  // not.
  if (component.front() == '.' && !(component == ".gitignore" && is_last)) return PathRule::kHidden;
  if (component.back() == ' ' || component.back() == '.') return PathRule::kTrailing;
  for (std::string_view generated : kGeneratedFolders) {
    if (ascii_iequal(component, generated)) return PathRule::kGeneratedFolder;
  }
  // The stem ends at the first dot, because Windows reserves a device name whatever extension
  // follows: "con.tar.rs" gives "con" and is refused, "console.rs" gives "console" and passes.
  const std::string_view stem = component.substr(0, component.find('.'));
  for (std::string_view device : kDeviceNames) {
    if (ascii_iequal(stem, device)) return PathRule::kDeviceName;
  }
  return std::nullopt;
}

// Keeps empty parts, so "/a", "a//b" and "a/" each yield an empty component that the component
// rule then refuses. The result has at least one element, and its views point into the caller's
// path, which must outlive them.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Copies the text into the error, so a caller may pass a temporary string.
std::unexpected<WriteError> write_refusal(std::string_view message) {
  return std::unexpected(WriteError::create(std::string(message)));
}

}  // namespace

std::string folded_path_key(std::string_view path) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
  // When ICU reports a failure, here or after normalizing, the unchanged path serves as the key
  // and names are compared byte for byte.
  if (U_FAILURE(status)) return std::string(path);
  const icu::UnicodeString folded =
      fold->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(path.data(), path.size())), status);
  if (U_FAILURE(status)) return std::string(path);
  std::string key;
  folded.toUTF8String(key);
  return key;
}

bool has_invisible_character(std::string_view path) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(path.data());
  const auto length = static_cast<std::int32_t>(path.size());
  for (std::int32_t i = 0; i < length;) {
    if (bytes[i] < 0x80) {  // no ASCII character is either
      ++i;
      continue;
    }
    UChar32 c = 0;
    // U8_NEXT moves i past the character and gives a negative value for ill-formed bytes, which is
    // why c < 0 counts as a hit.
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL) ||
        u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
      return true;
  }
  return false;
}

std::optional<PathRule> path_refused_by(std::string_view path) {
  // Running first, this keeps the later scans short and their 32-bit lengths in range.
  if (path.empty() || path.size() > kMaxPathBytes) return PathRule::kLength;
  // A path that is not UTF-8 text cannot be written the same way on every system.
  if (!core::is_valid_utf8(path) || has_forbidden_character(path) || has_invisible_character(path))
    return PathRule::kCharacters;
  const auto components = split_components(path);
  // The leftmost refused component decides, even if a later one breaks an earlier rule:
  // "con/.x/a.rs" reports kDeviceName, not kHidden.
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (auto refused = component_refused_by(components[i], i + 1 == components.size())) return refused;
  }
  // Accepted before the kind check, since "gitignore" is not among the file kinds.
  if (components.back() == ".gitignore") return std::nullopt;
  // A build script in the root would run on the next Cargo build.
  if (ascii_iequal(path, "build.rs")) return PathRule::kBuildScript;
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return PathRule::kFileKind;
  const std::string_view kind = path.substr(dot + 1);
  // A slash after the last dot means the dot belongs to a folder: "v1.2/readme" would give the
  // kind "2/readme", so the file has no extension.
  if (kind.find('/') != std::string_view::npos) return PathRule::kFileKind;
  for (std::string_view allowed : kFileKinds) {
    if (ascii_iequal(kind, allowed)) return std::nullopt;
  }
  return PathRule::kFileKind;
}

bool is_safe_project_path(std::string_view path) { return !path_refused_by(path).has_value(); }

// Does not check the path again; the rule must be the one path_refused_by returned for it. Starts
// with a separator so it can be appended straight to a message.
std::string path_refusal_detail(std::string_view path, PathRule rule) {
  std::string detail =
      " · \"" + path_as_shown(path) + "\" · " + std::string(kRuleTexts[static_cast<std::size_t>(rule)]);
  if (rule == PathRule::kFileKind) detail += kinds_a_plan_may_write();
  return detail;
}

bool is_python_init_file(std::string_view path) {
  if (!is_safe_project_path(path)) return false;
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last == "__init__.py";
}

std::expected<void, WriteError> check_apply_plan_limits(std::span<const PlanFile> files, bool import_mode) {
  if (files.empty()) return write_refusal(kMsgFileCount);
  // The first file settles whether the whole plan creates or replaces; the others must agree with
  // it.
  const bool create_plan = !files.front().original_content_hash.has_value();
  // Keyed by the folded name, so two paths that differ only by case or Unicode form are one.
  std::unordered_set<std::string> seen;
  std::size_t total = 0;
  for (const PlanFile& file : files) {
    // The file and the rule that refused it follow the message's own words.
    if (auto rule = path_refused_by(file.relative_path)) {
      return write_refusal(std::string(kMsgBadPlan) + path_refusal_detail(file.relative_path, *rule));
    }
    // "src/A.rs" and "src/a.rs" share one key, so the second insert fails and the plan is refused.
    if (!seen.insert(folded_path_key(file.relative_path)).second) return write_refusal(kMsgBadPlan);
    // Import mode takes this branch even for empty content. In apply mode empty content goes to
    // the branch below, where an "__init__.py" passes in a create plan but not in a replacing one.
    if (import_mode || !file.content.empty()) {
      if (file.content.find('\0') != std::string::npos) return write_refusal(kMsgBadPlan);
    } else if (!(create_plan && is_python_init_file(file.relative_path))) {
      return write_refusal(kMsgBadPlan);
    }
    // The hash is recomputed from the content and compared as text, so the label must match in its
    // exact written form.
    if (file.content_hash != core::sha256_label(file.content)) return write_refusal(kMsgBadPlan);
    // True for a mixed plan in both directions: an original hash in a create plan, or a missing
    // one in a replacing plan.
    if (file.original_content_hash.has_value() == create_plan) return write_refusal(kMsgBadPlan);
    total += file.relative_path.size() + file.content.size();
    // The limit itself is allowed: a 10-byte path with 1,499,990 bytes of content passes, one byte
    // more is refused.
    if (total > kPlanByteLimit) return write_refusal(kMsgTooLarge);
  }
  // One name cannot be a file and a folder at once.
  for (const PlanFile& file : files) {
    // Needs the complete set, as the conflicting file may come before or after. For
    // "src/a.rs/b.ts" the loop looks up "src" and "src/a.rs"; a plan that also holds the file
    // "src/a.rs" is refused. The full key is not looked up, so a file does not conflict with
    // itself.
    const std::string path = folded_path_key(file.relative_path);
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      if (seen.contains(path.substr(0, slash))) return write_refusal(kMsgFileFolder);
    }
  }
  return {};
}

std::expected<void, WriteError> validate_apply_plan(std::span<const PlanFile> files) {
  return check_apply_plan_limits(files, false);
}

std::expected<void, WriteError> validate_import_plan(std::span<const PlanFile> files) {
  // Needed because the shared check accepts a plan in which every file has an original hash. An
  // empty list passes this loop and is refused by the shared check.
  for (const PlanFile& file : files) {
    if (file.original_content_hash.has_value()) return write_refusal(kMsgImportNewOnly);
  }
  return check_apply_plan_limits(files, true);
}

}  // namespace kovra::runtime
