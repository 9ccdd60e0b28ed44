#include "runtime/process/inclusions.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <vector>

namespace kovra::runtime {
namespace {

// A NUL is a blank as well: both compilers pass over it with a warning, so "\0#include" and
// "#\0include" are directives, and g++ splices a line whose backslash a NUL follows.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\0'; }

// The UTF-8 byte order mark, which both compilers pass over at the start of a source (and only
// there), so that the first line may be a directive after it.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Letters, digits, "_", "$" and the bytes of UTF-8 characters, all of which g++ and clang++ take
// into an identifier.
bool is_identifier_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return std::isalnum(byte) != 0 || c == '_' || c == '$' || byte >= 0x80;
}

// The length of the line break at `at`, 0 when there is none: "\r\n" is one, and a lone "\r" ends a
// line as "\n" does.
std::size_t line_break_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  if (text[at] == '\n') return 1;
  if (text[at] != '\r') return 0;
  return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
}

// The length of the line splice at `at`, 0 when there is none: a backslash, then blanks (which both
// compilers accept with a warning), then a line break.
std::size_t splice_at(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '\\') return 0;
  std::size_t end = at + 1;
  while (end < text.size() && is_blank(text[end])) ++end;
  const std::size_t line_break = line_break_at(text, end);
  return line_break == 0 ? 0 : end + line_break - at;
}

// Whether the line break at `at` ends a splice rather than a line.
bool ends_splice(std::string_view text, std::size_t at) {
  std::size_t before = at;
  while (before > 0 && is_blank(text[before - 1])) --before;
  return before > 0 && text[before - 1] == '\\';
}

bool is_raw_prefix(std::string_view word) {
  return word == "R" || word == "LR" || word == "uR" || word == "UR" || word == "u8R";
}

bool is_literal_prefix(std::string_view word) {
  return word == "L" || word == "u" || word == "U" || word == "u8";
}

bool opens_by_name(std::string_view word) {
  constexpr std::array<std::string_view, 5> kNames = {"include", "include_next", "import", "embed",
                                                      "__include_macros"};
  // A name spelled with a universal character name may be any of them.
  return std::ranges::find(kNames, word) != kNames.end() || word.find('\\') != std::string_view::npos;
}

// The content of a block comment or a raw string: from `begin` to `close`, where its terminator starts
// (or the text ends).
struct Enclosed {
  std::size_t begin;
  std::size_t close;
};

struct Range {
  std::size_t begin;
  std::size_t end;
};

// Reads the text token by token as the preprocessor does after line splicing, up to `limit`. Every
// position is an offset into the original text and never lies inside a splice.
class Reader {
 public:
  Reader(std::string_view text, std::size_t at, std::size_t limit)
      : text_(text), limit_(std::min(limit, text.size())), at_(past_splices(at)) {}

  std::size_t at() const { return at_; }
  bool done() const { return at_ >= limit_; }
  char get() const { return done() ? '\0' : text_[at_]; }
  std::size_t line_break() const { return done() ? 0 : line_break_at(text_, at_); }
  void next() {
    if (!done()) at_ = past_splices(at_ + 1);
  }
  void go_to(std::size_t at) { at_ = past_splices(at); }
  const std::vector<Enclosed>& enclosed() const { return enclosed_; }

  // Blanks and comments, up to a line break or a token; a block comment may span lines.
  void skip_blanks_and_comments() {
    while (!done()) {
      if (is_blank(get())) {
        next();
      } else if (get() == '/' && peek() == '*') {
        block_comment();
      } else if (get() == '/' && peek() == '/') {
        while (!done() && line_break() == 0) next();
      } else {
        return;
      }
    }
  }

  // Past the "#" or "%:" that starts a directive here, if one does ("##" and "%:%:" do not).
  bool directive_start() {
    const std::size_t start = at_;
    if (get() == '#') {
      next();
      if (get() != '#') return true;
    } else if (get() == '%' && peek() == ':') {
      next();
      next();
      if (get() != '%' || peek() != ':') return true;
    }
    go_to(start);
    return false;
  }

  // Reads a directive from after its "#" to the end of its line; whether it opens a file.
  bool directive() {
    skip_blanks_and_comments();
    const std::string word = name();
    bool opens = opens_by_name(word);
    if (word == "pragma") {
      // "#pragma GCC dependency <file>": the namespace is not expanded, so the word stands within
      // the first two.
      for (int part = 0; part < 2 && !opens; ++part) {
        skip_blanks_and_comments();
        const std::string next_word = name();
        if (next_word.empty()) break;
        opens = next_word == "dependency" || next_word.find('\\') != std::string::npos;
      }
    }
    skip_blanks_and_comments();
    if (opens && get() == '<') {
      // A header name, in which "/*" or a quote is no comment and no literal.
      next();
      while (!done() && line_break() == 0 && get() != '>') next();
      if (get() == '>') next();
    }
    while (!done() && line_break() == 0) {
      skip_blanks_and_comments();
      if (!done() && line_break() == 0) token();
    }
    return opens;
  }

  // One token from here: anything but a blank, a comment or a line break.
  void token() {
    const char c = get();
    if (is_digit(c) || (c == '.' && is_digit(peek()))) return number();
    if (is_identifier_char(c) || escape_in_name()) {
      const std::string word = name();
      if (get() == '"' && is_raw_prefix(word) && raw_string()) return;
      if ((get() == '"' || get() == '\'') && is_literal_prefix(word)) quoted(get());
      return;
    }
    if (c == '"' || c == '\'') return quoted(c);
    next();
  }

 private:
  std::size_t past_splices(std::size_t at) const {
    while (at < limit_) {
      const std::size_t splice = splice_at(text_, at);
      if (splice == 0) break;
      at += splice;
    }
    return at;
  }

  char peek() const {
    const std::size_t after = past_splices(at_ + 1);
    return after < limit_ ? text_[after] : '\0';
  }

  bool escape_in_name() const { return get() == '\\' && (peek() == 'u' || peek() == 'U' || peek() == 'N'); }

  // An identifier's spelling, universal character names as written; empty when none starts here.
  std::string name() {
    std::string word;
    while (!done()) {
      if (is_identifier_char(get())) {
        word += get();
        next();
      } else if (escape_in_name()) {
        word += get();
        next();
        const bool named = get() == 'N';
        word += get();
        next();
        while (named && !done() && line_break() == 0 && word.back() != '}') {
          word += get();
          next();
        }
      } else {
        break;
      }
    }
    return word;
  }

  void block_comment() {
    next();
    next();
    const std::size_t begin = at_;
    while (!done() && !(get() == '*' && peek() == '/')) next();
    enclosed_.push_back({begin, at_});
    next();
    next();
  }

  // A string or character literal; one left open ends with its line.
  void quoted(char quote) {
    next();
    while (!done() && line_break() == 0) {
      const char c = get();
      next();
      if (c == '\\') {
        if (line_break() == 0) next();
      } else if (c == quote) {
        return;
      }
    }
  }

  // At the quote after a raw-string prefix: reads the string, or returns false where its delimiter
  // is not one (then the quote starts an ordinary string, as both compilers read on).
  bool raw_string() {
    constexpr std::size_t kDelimiterMax = 16;
    const std::size_t quote = at_;
    next();
    std::string delimiter;
    while (!done() && get() != '(' && delimiter.size() <= kDelimiterMax) {
      const char c = get();
      if (is_blank(c) || c == ')' || c == '\\' || line_break() != 0) break;
      delimiter += c;
      next();
    }
    if (get() != '(' || delimiter.size() > kDelimiterMax) {
      go_to(quote);
      return false;
    }
    // Inside the string a backslash and a line break stay as they are: no splicing.
    const std::size_t begin = at_ + 1;
    const std::string terminator = ")" + delimiter + "\"";
    const std::size_t close = std::min(text_.find(terminator, begin), limit_);
    enclosed_.push_back({begin, close});
    at_ = close < limit_ ? past_splices(close + terminator.size()) : limit_;
    return true;
  }

  // A preprocessing number, with digit separators and exponent signs; as g++ reads it, separators at
  // its end are not part of it.
  void number() {
    char previous = get();
    next();
    std::size_t end = at_;
    while (!done()) {
      const char c = get();
      const bool sign = (c == '+' || c == '-') &&
                        (previous == 'e' || previous == 'E' || previous == 'p' || previous == 'P');
      if (!is_identifier_char(c) && !(c == '.' && previous != '\'') && c != '\'' && !sign) break;
      previous = c;
      next();
      if (c != '\'') end = at_;
    }
    go_to(end);
  }

  std::string_view text_;
  std::size_t limit_;
  std::size_t at_;
  std::vector<Enclosed> enclosed_;
};

// Where `reader`, standing at the first token of a line, finds a directive that opens a file, its
// range from the blanks before the "#" (back to `floor` at most) to the end of its line.
void note_directive(std::string_view text, Reader& reader, std::size_t floor, std::vector<Range>& opening) {
  std::size_t begin = reader.at();
  if (!reader.directive_start() || !reader.directive()) return;
  while (begin > floor && is_blank(text[begin - 1])) --begin;
  opening.push_back({begin, reader.at()});
}

// The lines inside a block comment or raw string that would be directives opening a file if the
// compiler read code there; each up to the end of the comment or string.
void note_enclosed_directives(std::string_view text, const Enclosed& part, std::vector<Range>& opening) {
  std::size_t read_to = part.begin;
  const auto look_at = [&](std::size_t at) {
    if (at < read_to) return;
    Reader reader(text, at, part.close);
    while (!reader.done() && is_blank(reader.get())) reader.next();
    note_directive(text, reader, at, opening);
    read_to = reader.at();
  };
  for (std::size_t at = part.begin; at < part.close; ++at) {
    const std::size_t line_break = line_break_at(text, at);
    if (line_break != 0 && !ends_splice(text, at)) {
      look_at(at + line_break);
      at += line_break - 1;
    } else if (text[at] == '*' && at + 1 < part.close && text[at + 1] == '/') {
      look_at(at + 2);
    }
  }
}

}  // namespace

std::string without_inclusions(std::string_view text) {
  std::vector<Range> opening;
  Reader reader(text, text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0, text.size());
  bool first_on_line = true;
  while (!reader.done()) {
    if (const std::size_t line_break = reader.line_break(); line_break != 0) {
      reader.go_to(reader.at() + line_break);
      first_on_line = true;
    } else if (is_blank(reader.get()) || reader.get() == '/') {
      // A comment leaves the line's first token to come, though it spans lines.
      const std::size_t before = reader.at();
      reader.skip_blanks_and_comments();
      if (reader.at() == before) {
        reader.token();
        first_on_line = false;
      }
    } else if (first_on_line) {
      first_on_line = false;
      const std::size_t before = reader.at();
      note_directive(text, reader, 0, opening);
      if (reader.at() == before) reader.token();
    } else {
      reader.token();
    }
  }
  for (const Enclosed& part : reader.enclosed()) note_enclosed_directives(text, part, opening);

  std::ranges::sort(opening, {}, &Range::begin);
  std::string out;
  out.reserve(text.size());
  std::size_t kept_to = 0;
  for (const Range& range : opening) {
    if (range.begin > kept_to) out.append(text.substr(kept_to, range.begin - kept_to));
    for (std::size_t at = std::max(range.begin, kept_to); at < range.end; ++at) {
      if (text[at] == '\n' || text[at] == '\r') out += text[at];
    }
    kept_to = std::max(kept_to, range.end);
  }
  if (kept_to < text.size()) out.append(text.substr(kept_to));
  return out;
}

}  // namespace kovra::runtime
