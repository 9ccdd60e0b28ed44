/*
 * Turns the raw argument text of a call into parsed JSON or into a refusal that names its reason.
 * decode_call checks the size, then parses under a depth limit, and looks for a lone surrogate
 * only once parsing has failed, to choose the more exact text. The id and command pass through
 * unchanged into either result.
 */
#include "platform/shell/bridge_message.hpp"

#include <cmath>

namespace kovra::platform::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape that starts at text[at] (the backslash), or -1.
int escaped_unit(std::string_view text, std::size_t at) {
  // The length test comes first, so an index near or past the end gives -1 and nothing is read.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    int digit = hex_value(text[i]);
    if (digit < 0) return -1;
    // For d83d the unit grows 13, 216, 3459, 55357, which is 0xD83D.
    unit = unit * 16 + digit;
  }
  return unit;
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // Only exact multiples are shortened: 16777216 gives 16 MiB, while 100 or one and a half MiB is
  // written out in bytes.
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " ไบต์";
}

}  // namespace

bool valid_call_id(double id) {
  // Above this bound a double no longer tells neighbouring whole numbers apart (2^53 + 1 becomes
  // 2^53), so two calls could share an id.
  return std::isfinite(id) && id >= 1 && id <= 9007199254740991.0 && std::floor(id) == id;
}

bool has_lone_surrogate_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    const int unit = escaped_unit(text, i);
    if (unit < 0) {
      ++i;  // an escape of one character ("\\", "\"", "\n"): its second character is not a backslash
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) return true;  // a low half with no high half before it
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int next = escaped_unit(text, i + 6);
      // The -1 for no escape also falls below 0xDC00, so a high half followed by plain text, the
      // end or another high half is lone.
      if (next < 0xDC00 || next > 0xDFFF) return true;
      i += 11;  // the pair
      continue;
    }
    // With the loop's own step this passes the six characters of the escape; the 11 above passes
    // the twelve of a pair.
    i += 5;
  }
  return false;
}

std::string too_large_text(std::string_view command, std::size_t max_bytes) {
  return "ข้อมูลที่ส่งให้คำสั่ง " + std::string(command) + " ใหญ่เกิน " + size_text(max_bytes) + " คำสั่งจึงไม่ได้ทำงาน";
}

std::string too_deep_text(std::string_view command) {
  return "ข้อมูลที่ส่งให้คำสั่ง " + std::string(command) + " ซ้อนกันเกิน " + std::to_string(kMaxArgsDepth) +
         " ชั้น คำสั่งจึงไม่ได้ทำงาน";
}

std::string lone_surrogate_text(std::string_view command) {
  return "ข้อความที่ส่งให้คำสั่ง " + std::string(command) +
         " มีอักขระ Unicode ไม่สมบูรณ์ (lone surrogate) คำสั่งจึงไม่ได้ทำงาน กรุณาลบอักขระนั้นแล้วลองใหม่";
}

std::string unreadable_args_text(std::string_view command) {
  return "ข้อมูลที่ส่งให้คำสั่ง " + std::string(command) + " ไม่ใช่ JSON ที่อ่านได้ คำสั่งจึงไม่ได้ทำงาน";
}

std::string args_not_object_text(std::string_view command) {
  return "invalid args for command " + std::string(command) + ": expected an object";
}

std::string reply_not_utf8_text(std::string_view command, std::string_view why) {
  return "คำตอบของคำสั่ง " + std::string(command) + " มีข้อความที่ไม่ใช่ UTF-8 จึงส่งให้หน้าแอปไม่ได้ (" +
         std::string(why) + ")";
}

std::variant<DecodedCall, RefusedCall> decode_call(RawCall raw, std::size_t max_bytes) {
  // Copies the command, so it must not be called after the move in the last return.
  auto refuse = [&](std::string text) { return RefusedCall{raw.id, raw.command, std::move(text)}; };
  // Text of exactly max_bytes passes; anything longer is refused before the parser sees it.
  if (raw.args_text.size() > max_bytes) return refuse(too_large_text(raw.command, max_bytes));
  core::ParseOptions options;
  options.max_depth = kMaxArgsDepth;
  auto parsed = core::parse_json(raw.args_text, options);
  if (!parsed) {
    // Depth is tested before surrogates, so text with both problems is reported as too deep.
    if (parsed.error().kind == core::ParseErrorKind::TooDeep) return refuse(too_deep_text(raw.command));
    if (has_lone_surrogate_escape(raw.args_text)) return refuse(lone_surrogate_text(raw.command));
    return refuse(unreadable_args_text(raw.command));
  }
  if (!parsed->is_object()) return refuse(args_not_object_text(raw.command));
  return DecodedCall{raw.id, std::move(raw.command), std::move(*parsed)};
}

}  // namespace kovra::platform::shell
