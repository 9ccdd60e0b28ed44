// A long entry for the page taken apart, so that no single script carries it whole. The web engine
// converts, copies and parses each script whole, on the window's main thread and then on the page's,
// and while either is busy the page draws no frame: a command's answer that carries megabytes of
// text (a retained draft, a whole answer) would stall the page for a large part of a second, and
// parsing it as one JSON text on the page would again take tens of milliseconds.
//
// So the long string values of a long entry travel as pieces of their JSON text, each the argument
// of a script of its own, which the page joins without parsing anything but the pieces; the entry
// itself follows with each of those strings replaced by a placeholder string: U+0000 and the
// string's number. A string value of the entry that itself starts with U+0000 gets one more U+0000
// in front, so the page can tell the two apart (and takes that one away). Keys are never replaced.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::platform::shell {

struct EntryParts {
  // The entry's JSON text with the placeholders.
  std::string skeleton;
  // The long strings' JSON text between their quotes, escapes kept, in placeholder order.
  std::vector<std::string> strings;
};

// Takes the string values of at least `long_bytes` bytes out of `entry` (one JSON value as the
// JSON writer wrote it). An entry without such strings comes back as its skeleton, unchanged.
EntryParts take_apart(std::string_view entry, std::size_t long_bytes);

// Cuts one string's JSON text into pieces of at most `max_bytes` bytes (at least one piece), never
// inside an escape sequence or a UTF-8 sequence: each piece is the text of a string on its own,
// and the strings of the pieces joined are the string of the whole.
std::vector<std::string_view> cut_pieces(std::string_view text, std::size_t max_bytes);

}  // namespace kovra::platform::shell
