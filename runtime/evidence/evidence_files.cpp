/*
 * Turns files on disk and in-memory buffers into evidence items by one path: the name gives a MIME
 * type, the type gives a size limit and a content check, and the bytes that pass are hashed and
 * kept whole. Both batch readers merge one item at a time into the list so far, so the name and
 * count rules are applied after each item and the first refusal ends the batch. Items from disk
 * also carry their opened folder, which lets a later check read them again and compare hashes.
 */
#include "runtime/evidence/evidence_files.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>

#include "core/byte_count.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/utf8.hpp"
#include "runtime/scan/white_space.hpp"

namespace kovra::runtime::evidence {
namespace {

constexpr std::string_view kTextPlain = "text/plain";

struct MimeEntry {
  std::string_view extension;
  std::string_view mime;
};

// Looked up with a lower-cased extension, so entries must be lower case. "svg" is here, which
// makes an SVG text: it gets the text checks and the text limit, counts as a non-image and has no
// preview.
constexpr std::array<std::string_view, 55> kTextExtensions = {
    "txt", "md",   "markdown", "log",  "csv",  "tsv", "json",   "jsonc", "xml",  "svg",   "ini",
    "cfg", "conf", "rs",       "toml", "html", "htm", "css",    "scss",  "sass", "less",  "js",
    "mjs", "cjs",  "ts",       "tsx",  "jsx",  "py",  "pyi",    "c",     "cpp",  "cc",    "cxx",
    "h",   "hpp",  "cs",       "java", "kt",   "kts", "go",     "sql",   "yaml", "yml",   "sh",
    "ps1", "bat",  "cmd",      "rb",   "php",  "vue", "svelte", "lua",   "r",    "swift", "dart"};

// Also the list of known "application/vnd." types for document_signature_matches. A new type
// outside that prefix needs its own signature branch, or its content is refused.
constexpr std::array<MimeEntry, 13> kBinaryTypes = {{
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"rtf", "application/rtf"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
}};

// A string_view made from a literal ends at its first zero byte, so none of these signatures may
// contain one.
constexpr std::string_view kPngHead = "\x89PNG\r\n\x1a\n";
constexpr std::string_view kJpegHead = "\xFF\xD8\xFF";
constexpr std::string_view kJpegTail = "\xFF\xD9";
constexpr std::string_view kPdfHead = "%PDF-";
constexpr std::string_view kRtfHead = "{\\rtf";
constexpr std::string_view kCompoundHead = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::string_view kZipHead = "PK\x03\x04";

bool is_text_mime(std::string_view mime) { return mime == kTextPlain; }
bool is_image_mime(std::string_view mime) { return mime.starts_with("image/"); }

// Counts raw bytes, before any base64 growth.
std::uint64_t limit_for(std::string_view mime) {
  return is_text_mime(mime) ? kTextMaxBytes : kBinaryMaxBytes;
}

// The messages of the content checks, which differ between files and buffers.
struct ContentMessages {
  std::string_view not_utf8;
  std::string_view not_text;
};
constexpr ContentMessages kFileMessages{kMsgFileNotUtf8, kMsgFileNotText};
constexpr ContentMessages kBufferMessages{kMsgBufferNotUtf8, kMsgBufferNotText};

std::expected<void, std::string> check_content(std::string_view mime, std::string_view bytes,
                                               const ContentMessages& messages) {
  if (is_text_mime(mime)) {
    if (!core::is_valid_utf8(bytes)) return std::unexpected(std::string(messages.not_utf8));
    // A zero byte is valid UTF-8, so the check above lets it through and it has to be looked for
    // separately. Text of nothing but white space is refused with the same message.
    if (bytes.find('\0') != std::string_view::npos || trim_white_space(bytes).empty()) {
      return std::unexpected(std::string(messages.not_text));
    }
    return {};
  }
  if (is_image_mime(mime)) {
    if (!image_signature_matches(mime, bytes)) return std::unexpected(std::string(kMsgImageMismatch));
    return {};
  }
  if (!document_signature_matches(mime, bytes)) return std::unexpected(std::string(kMsgDocumentMismatch));
  return {};
}

// The hash, the preview and the byte count are all taken from data before it is moved into the
// item; moving it earlier would make them describe an emptied string. The source is left unset for
// the caller to fill.
EvidenceItem make_item(std::string path, std::string_view mime, std::string data, bool buffered) {
  EvidenceItem item;
  item.path = std::move(path);
  item.content_hash = core::sha256_label(data);
  item.mime_type = std::string(mime);
  if (is_image_mime(mime)) {
    item.preview_url = "data:" + item.mime_type + ";base64," + core::base64_encode(data);
  }
  item.bytes = data.size();
  item.data = std::move(data);
  item.buffered = buffered;
  return item;
}

// Folds only A to Z: "A.TXT" equals "a.txt", while letters outside ASCII must match byte for byte.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// 1 to 255 bytes; no "/", ":" or "\"; no leading dot; no C0 or C1 control character (U+007F too).
bool is_safe_buffer_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == ':' || c == '\\') return false;
    // In UTF-8 these controls are the byte pairs C2 80 to C2 9F. The second byte decides, since C2
    // also begins printable characters: C2 A9 passes.
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;  // U+0080..U+009F
    }
  }
  return true;
}

// Four characters for each started group of three bytes, padding included: 1 byte gives 4, 3 give
// 4, 4 give 8. An image at the 750,000-byte limit gives exactly 1,000,000, which one list may
// still hold.
std::uint64_t base64_size(std::uint64_t bytes) { return 4 * ((bytes + 2) / 3); }

std::string evidence_message_naming(std::string_view message, std::string_view name) {
  std::string text(message);
  // Only the first "{}" is replaced, so braces inside the name stay as they are. A message without
  // the mark comes back unchanged.
  if (const std::size_t at = text.find("{}"); at != std::string::npos) text.replace(at, 2, name);
  return text;
}

// A kind of file that cannot be attached, named, since the whole list is refused for it.
std::string unsupported_kind_refusal(std::string_view message, std::string_view name) {
  return "แนบ " + std::string(name) + " ไม่ได้: " + std::string(message);
}

// A buffer over its limit: which one, its size and the limit, and what to do.
std::string buffer_over_limit_refusal(std::string_view name, std::uint64_t size, std::uint64_t limit) {
  const std::string most = core::byte_count_text(limit);
  return std::string(kMsgBufferSize) + ": " + std::string(name) + " มี " + core::byte_count_text(size) +
         " เกินเพดาน " + most + " · เลือกไฟล์ที่ไม่เกิน " + most + " หรือแบ่งเนื้อหาเป็นไฟล์ที่เล็กลง";
}

}  // namespace

bool is_image(const EvidenceItem& item) { return is_image_mime(item.mime_type); }

std::string lower_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // "Notes.MD" gives "md", and a bare "md" does too. A name ending in a dot gives an empty text,
  // which matches no table entry.
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// The result points at a constant, not into the name, so it may outlive the name.
std::optional<std::string_view> evidence_mime_type(std::string_view name) {
  const std::string ext = lower_extension(name);
  if (std::ranges::find(kTextExtensions, ext) != kTextExtensions.end()) return kTextPlain;
  for (const MimeEntry& entry : kBinaryTypes) {
    if (entry.extension == ext) return entry.mime;
  }
  return std::nullopt;
}

bool image_signature_matches(std::string_view mime, std::string_view bytes) {
  if (mime == "image/png") return bytes.size() >= 8 && bytes.starts_with(kPngHead);
  if (mime == "image/jpeg") {
    // The end marker must be the very last two bytes, so a JPEG cut short or followed by other
    // data is refused.
    return bytes.size() >= 3 && bytes.starts_with(kJpegHead) && bytes.ends_with(kJpegTail);
  }
  if (mime == "image/webp") {
    // Bytes 4 to 7 hold the RIFF size, which is not compared; the form name follows at byte 8.
    return bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
  }
  return false;
}

bool document_signature_matches(std::string_view mime, std::string_view bytes) {
  if (mime == "application/pdf") return bytes.size() >= 5 && bytes.starts_with(kPdfHead);
  if (mime == "application/rtf") return bytes.size() >= 5 && bytes.starts_with(kRtfHead);
  if (mime == "application/msword") {
    // A .doc name may hold either a compound file or RTF text, so both heads are accepted.
    return (bytes.size() >= 8 && bytes.starts_with(kCompoundHead)) ||
           (bytes.size() >= 5 && bytes.starts_with(kRtfHead));
  }
  if (mime.starts_with("application/vnd.")) {
    // The prefix alone is not enough: the type must be in the table, so an unlisted
    // "application/vnd." type fails even when its bytes begin as a ZIP.
    const bool known =
        std::ranges::any_of(kBinaryTypes, [mime](const MimeEntry& e) { return e.mime == mime; });
    return known && bytes.size() >= 4 && bytes.starts_with(kZipHead);
  }
  return false;
}

// The type is settled from the name first, because it decides the limit handed to the reader; an
// unsupported name is refused before anything is opened.
std::expected<EvidenceItem, std::string> check_evidence_selection(const ProjectSpace& root,
                                                                  std::string_view relative_path) {
  const auto mime = evidence_mime_type(relative_path);
  if (!mime) return std::unexpected(std::string(kMsgUnsupportedFile));
  auto bytes = open_checked(root.project_root(), relative_path, limit_for(*mime));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto checked = check_content(*mime, *bytes, kFileMessages); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return make_item(std::string(relative_path), *mime, std::move(*bytes), false);
}

std::expected<std::vector<EvidenceItem>, std::string> read_evidence_files(
    const std::vector<std::string>& paths) {
  std::vector<EvidenceItem> list;
  for (const std::string& text : paths) {
    const std::filesystem::path path(text);
    if (!path.is_absolute()) return std::unexpected(std::string(kMsgPathNotAbsolute));
    // "/" is absolute but has nothing below the root, so it is refused here.
    if (path.relative_path().empty()) return std::unexpected(std::string(kMsgPathNoFolder));
    // A path ending in a slash, such as "/tmp/", has an empty file name and is refused as a bad
    // name.
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == ".." || !core::is_valid_utf8(name)) {
      return std::unexpected(std::string(kMsgPathBadName));
    }
    // A folder would meet the type rule by its name alone and be refused with the list of types.
    std::error_code ignored;
    // A failed lookup does not report a directory, so the path goes on and the reading steps below
    // give the reason. The link itself is looked at, not its target, so a link to a folder is not
    // caught here.
    if (std::filesystem::symlink_status(path, ignored).type() == std::filesystem::file_type::directory) {
      return std::unexpected(evidence_message_naming(kMsgPathIsFolder, text));
    }
    if (!evidence_mime_type(name))
      return std::unexpected(unsupported_kind_refusal(kMsgUnsupportedFile, name));
    auto folder = open_project_root(path.parent_path().string());
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto item = check_evidence_selection(*folder, name);
    if (!item) return std::unexpected(std::move(item.error()));
    // The folder record moves into the item only after the check has used it.
    // check_project_evidence needs this source; an item without one is skipped there.
    item->source = EvidenceSource{std::move(*folder), name};
    std::vector<EvidenceItem> added;
    added.push_back(std::move(*item));
    // Merging after each file stops the batch before the next file is read once a limit is passed.
    auto merged = check_evidence_limits(std::move(list), std::move(added));
    if (!merged) return std::unexpected(std::move(merged.error()));
    list = std::move(*merged);
  }
  if (list.empty()) return std::unexpected(std::string(kMsgNoFiles));
  return list;
}

// Checks run from cheap to costly: name, type, size, then content. The name and data are moved
// into the item only after the last message that needs them.
std::expected<std::vector<EvidenceItem>, std::string> check_chat_buffers(std::vector<Buffer> buffers) {
  std::vector<EvidenceItem> list;
  for (Buffer& buffer : buffers) {
    if (!is_safe_buffer_name(buffer.name)) return std::unexpected(std::string(kMsgBufferNameUnsafe));
    const auto mime = evidence_mime_type(buffer.name);
    if (!mime) return std::unexpected(unsupported_kind_refusal(kMsgUnsupportedBuffer, buffer.name));
    // An empty buffer gets the size message, whatever its type, and never reaches the content
    // check.
    if (buffer.data.empty()) return std::unexpected(std::string(kMsgBufferSize));
    // A size equal to the limit passes: 100,000 bytes of text are accepted, 100,001 refused.
    if (buffer.data.size() > limit_for(*mime)) {
      return std::unexpected(buffer_over_limit_refusal(buffer.name, buffer.data.size(), limit_for(*mime)));
    }
    if (auto checked = check_content(*mime, buffer.data, kBufferMessages); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    std::vector<EvidenceItem> added;
    added.push_back(make_item(std::move(buffer.name), *mime, std::move(buffer.data), true));
    auto merged = check_evidence_limits(std::move(list), std::move(added));
    if (!merged) return std::unexpected(std::move(merged.error()));
    list = std::move(*merged);
  }
  if (list.empty()) return std::unexpected(std::string(kMsgNoBuffers));
  return list;
}

std::expected<std::vector<EvidenceItem>, std::string> check_evidence_limits(
    std::vector<EvidenceItem> existing, std::vector<EvidenceItem> added) {
  std::vector<EvidenceItem> merged = std::move(existing);
  for (EvidenceItem& item : added) {
    // Items already taken from `added` are searched too, so two equal names within one batch also
    // meet. Paths are compared without their folders, so "/a/x.md" and "/b/x.md" clash when their
    // contents differ.
    auto same_name = std::ranges::find_if(merged, [&item](const EvidenceItem& kept) {
      return equal_ignoring_ascii_case(kept.path, item.path);
    });
    if (same_name == merged.end()) {
      merged.push_back(std::move(item));
    } else if (same_name->content_hash != item.content_hash) {
      // With equal hashes the new item is dropped, and the earlier one stays with its own source
      // and spelling of the name.
      return std::unexpected(std::string(kMsgDuplicateName));
    }
  }
  // Counted after merging, so a dropped duplicate uses up no place.
  std::size_t images = 0;
  std::size_t others = 0;
  std::uint64_t image_base64 = 0;
  for (const EvidenceItem& item : merged) {
    if (is_image(item)) {
      ++images;
      image_base64 += base64_size(item.bytes);
    } else {
      ++others;
    }
  }
  // The image total can refuse a list whose count is allowed: three images of 249,999 bytes come
  // to 999,996 characters and pass, three of 250,000 come to 1,000,008 and do not.
  if (others > kMaxNonImages || images > kMaxImages || image_base64 > kMaxImageBase64Bytes) {
    return std::unexpected(std::string(kMsgTotals));
  }
  return merged;
}

std::expected<void, std::string> check_project_evidence(const std::vector<EvidenceItem>& items,
                                                        const std::optional<ProjectSpace>& /*project*/) {
  for (const EvidenceItem& item : items) {
    // Buffers hold their whole content and have nothing on disk to read again.
    if (item.buffered || !item.source) continue;
    // Repeats the type, size and content checks on the current file, so one that has become
    // unreadable or too large is refused with that reason rather than as changed.
    auto fresh = check_evidence_selection(item.source->folder, item.source->name);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    if (fresh->content_hash != item.content_hash || fresh->mime_type != item.mime_type) {
      return std::unexpected(std::string(kMsgChangedSinceAttached));
    }
  }
  return {};
}

// The content itself, the source folder and the buffered mark are left out; only an image's
// content goes along, inside its preview address.
core::OrderedJson evidence_item_json(const EvidenceItem& item) {
  core::OrderedJson out = core::OrderedJson::object();
  out["path"] = item.path;
  out["contentHash"] = item.content_hash;
  out["mimeType"] = item.mime_type;
  out["bytes"] = item.bytes;
  // The key is present for every item, with null where there is no preview.
  out["previewUrl"] = item.preview_url ? core::OrderedJson(*item.preview_url) : core::OrderedJson(nullptr);
  return out;
}

}  // namespace kovra::runtime::evidence
