#include "runtime/kinds/cpp_main_reading.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace kovra::runtime {
namespace {

enum class TokenKind { kWord, kPunctuation, kOther };

struct Token {
  TokenKind kind;
  std::string_view text;
};

bool is_word_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool is_word_char(char c) { return is_word_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// A condition that never holds: "0", "false", either in parentheses.
bool is_never(std::string_view condition) {
  while (condition.size() >= 2 && condition.front() == '(' && condition.back() == ')') {
    condition = condition.substr(1, condition.size() - 2);
    while (!condition.empty() && is_blank(condition.front())) condition.remove_prefix(1);
    while (!condition.empty() && is_blank(condition.back())) condition.remove_suffix(1);
  }
  return condition == "0" || condition == "false";
}

// One branch level of a conditional block: whether its current branch is read, and whether one of
// its branches was (or none may be, inside a branch that is not read).
struct Conditional {
  bool reading = false;
  bool done = false;
};

// Splits a C++ text into the tokens of the branches that are read, passing over comments, literals
// (as one kOther token each) and directives.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::vector<Token> tokens() {
    std::vector<Token> out;
    bool line_start = true;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '\n') {
        line_start = true;
        ++at_;
      } else if (is_blank(c) || splice_length(at_) != 0) {
        at_ += is_blank(c) ? 1 : splice_length(at_);
      } else if (starts_comment()) {
        skip_comment();
      } else if (c == '#' && line_start) {
        directive();
      } else {
        line_start = false;
        const std::size_t start = at_;
        const TokenKind kind = next_token();
        if (reading()) out.push_back({kind, text_.substr(start, at_ - start)});
      }
    }
    return out;
  }

 private:
  bool reading() const { return conditionals_.empty() || conditionals_.back().reading; }

  // A backslash that ends a line joins it to the next: 2 bytes, or 3 before a carriage return.
  std::size_t splice_length(std::size_t at) const {
    if (text_[at] != '\\') return 0;
    if (at + 1 < text_.size() && text_[at + 1] == '\n') return 2;
    if (at + 2 < text_.size() && text_[at + 1] == '\r' && text_[at + 2] == '\n') return 3;
    return 0;
  }

  bool starts_comment() const {
    return text_[at_] == '/' && at_ + 1 < text_.size() && (text_[at_ + 1] == '/' || text_[at_ + 1] == '*');
  }

  // A comment; a line comment stops before its line's end (spliced lines belong to it).
  void skip_comment() {
    if (text_[at_ + 1] == '*') {
      const std::size_t end = text_.find("*/", at_ + 2);
      at_ = end == std::string_view::npos ? text_.size() : end + 2;
      return;
    }
    while (at_ < text_.size() && text_[at_] != '\n') at_ += std::max<std::size_t>(1, splice_length(at_));
  }

  // A literal from its opening quote; a backslash escapes the next byte (or joins the next line),
  // and the end of a line ends a literal never closed, before that end.
  void skip_quoted(char quote) {
    ++at_;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == quote) {
        ++at_;
        return;
      }
      if (c == '\n') return;
      at_ += c != '\\' ? 1 : std::max<std::size_t>(2, splice_length(at_));
    }
    at_ = text_.size();
  }

  // R"delimiter( ... )delimiter" from its opening quote; one that is not well formed is read as an
  // ordinary string.
  void skip_raw() {
    // The delimiter is at most 16 characters: the "(" is looked for no further, so a text of many
    // quotes that open no raw string is still read once.
    constexpr std::size_t kMaxDelimiter = 16;
    const std::size_t open =
        text_.substr(0, std::min(text_.size(), at_ + 2 + kMaxDelimiter)).find('(', at_ + 1);
    if (open == std::string_view::npos) return skip_quoted('"');
    const std::string_view delimiter = text_.substr(at_ + 1, open - at_ - 1);
    if (delimiter.find_first_of(" \t\n\\)\"") != std::string_view::npos) return skip_quoted('"');
    const std::string closing = ")" + std::string(delimiter) + "\"";
    const std::size_t end = text_.find(closing, open + 1);
    at_ = end == std::string_view::npos ? text_.size() : end + closing.size();
  }

  TokenKind next_token() {
    const char c = text_[at_];
    if (is_word_start(c)) {
      const std::size_t start = at_;
      while (at_ < text_.size() && is_word_char(text_[at_])) ++at_;
      const std::string_view word = text_.substr(start, at_ - start);
      if (at_ < text_.size() && text_[at_] == '"' &&
          (word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR")) {
        skip_raw();
        return TokenKind::kOther;
      }
      if (at_ < text_.size() && (text_[at_] == '"' || text_[at_] == '\'') &&
          (word == "u8" || word == "u" || word == "U" || word == "L")) {
        skip_quoted(text_[at_]);
        return TokenKind::kOther;
      }
      return TokenKind::kWord;
    }
    if (is_digit(c) || (c == '.' && at_ + 1 < text_.size() && is_digit(text_[at_ + 1]))) {
      // A number, with its digit separators ("1'000") and exponent signs.
      ++at_;
      while (at_ < text_.size()) {
        const char d = text_[at_];
        const char before = text_[at_ - 1];
        if (is_word_char(d) || d == '.' ||
            (d == '\'' && at_ + 1 < text_.size() && is_word_char(text_[at_ + 1])) ||
            ((d == '+' || d == '-') && (before == 'e' || before == 'E' || before == 'p' || before == 'P'))) {
          ++at_;
        } else {
          break;
        }
      }
      return TokenKind::kOther;
    }
    if (c == '"' || c == '\'') {
      skip_quoted(c);
      return TokenKind::kOther;
    }
    const std::string_view rest = text_.substr(at_);
    at_ += rest.starts_with("::") || rest.starts_with("->") ? 2 : 1;
    return TokenKind::kPunctuation;
  }

  // A directive from its "#" to the end of its (spliced) line. Its comments may run past that end,
  // and its literals may hold what looks like a comment. Conditional ones choose what is read.
  void directive() {
    ++at_;
    while (at_ < text_.size() && is_blank(text_[at_])) ++at_;
    const std::size_t name_start = at_;
    while (at_ < text_.size() && is_word_char(text_[at_])) ++at_;
    const std::string_view name = text_.substr(name_start, at_ - name_start);
    const std::size_t rest_start = at_;
    while (at_ < text_.size() && text_[at_] != '\n') {
      if (starts_comment()) {
        skip_comment();
      } else if (text_[at_] == '"' || text_[at_] == '\'') {
        skip_quoted(text_[at_]);
      } else {
        at_ += std::max<std::size_t>(1, splice_length(at_));
      }
    }
    std::string_view condition = text_.substr(rest_start, at_ - rest_start);
    condition = condition.substr(0, std::min(condition.find("//"), condition.find("/*")));
    while (!condition.empty() && is_blank(condition.front())) condition.remove_prefix(1);
    while (!condition.empty() && is_blank(condition.back())) condition.remove_suffix(1);
    const bool never = name == "if" && is_never(condition);
    if (name == "if" || name == "ifdef" || name == "ifndef") {
      const bool outer = reading();
      conditionals_.push_back({outer && !never, !outer || !never});
    } else if ((name == "elif" || name == "else") && !conditionals_.empty()) {
      Conditional& open = conditionals_.back();
      const bool elif_never = name == "elif" && is_never(condition);
      open.reading = !open.done && !elif_never;
      open.done = open.done || open.reading;
    } else if (name == "endif" && !conditionals_.empty()) {
      conditionals_.pop_back();
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<Conditional> conditionals_;
};

bool is(const Token& token, std::string_view text) { return token.text == text; }

// The words a definition of main may stand after: its return type ("int", "signed", "signed int",
// "auto" with a trailing one).
bool is_main_return_type(const Token& token) {
  return token.kind == TokenKind::kWord && (is(token, "int") || is(token, "auto") || is(token, "signed"));
}

// Whether the parameter list that opens at `open` is followed by a body rather than ending a
// declaration. main takes at most a few parameters: a list longer than that is no definition of it,
// and is not read to its end, so that a text of many unclosed lists is still read in one pass.
bool followed_by_body(const std::vector<Token>& tokens, std::size_t open) {
  constexpr std::size_t kMaxParameterTokens = 64;
  std::size_t depth = 0;
  std::size_t at = open;
  for (;; ++at) {
    if (at >= tokens.size() || at - open > kMaxParameterTokens) return false;
    if (is(tokens[at], "(")) ++depth;
    if (is(tokens[at], ")") && --depth == 0) break;
    if (is(tokens[at], "{") || is(tokens[at], "}") || is(tokens[at], ";")) return false;
  }
  // What may stand between the parameters and the body: a trailing return type, "noexcept" with its
  // condition, "try", attributes. A few dozen tokens at most.
  constexpr std::size_t kMaxBetween = 32;
  for (std::size_t seen = 0; ++at < tokens.size() && seen < kMaxBetween; ++seen) {
    if (is(tokens[at], "{")) return true;
    if (is(tokens[at], ";") || is(tokens[at], "=") || is(tokens[at], ",") || is(tokens[at], "}"))
      return false;
  }
  return false;
}

}  // namespace

std::size_t count_cpp_mains(std::string_view text) {
  const std::vector<Token> tokens = Reader(text).tokens();
  std::size_t mains = 0;
  // The open braces, each marked when it opens a linkage block (extern "C" { ... }), whose
  // declarations stand at the top level like those outside it.
  std::vector<bool> braces;
  std::size_t blocks = 0;    // the open braces that are no linkage block
  std::size_t brackets = 0;  // parentheses and square brackets
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (token.kind == TokenKind::kPunctuation) {
      // Braces a conditional block leaves open or closes twice are forgiven rather than counted below
      // zero.
      if (is(token, "{")) {
        const bool linkage = brackets == 0 && i >= 2 && tokens[i - 1].kind == TokenKind::kOther &&
                             (is(tokens[i - 1], "\"C\"") || is(tokens[i - 1], "\"C++\"")) &&
                             is(tokens[i - 2], "extern");
        braces.push_back(linkage);
        blocks += linkage ? 0 : 1;
      }
      if (is(token, "}") && !braces.empty()) {
        blocks -= braces.back() ? 0 : 1;
        braces.pop_back();
      }
      if (is(token, "(") || is(token, "[")) ++brackets;
      if (is(token, ")") || is(token, "]")) brackets -= brackets == 0 ? 0 : 1;
      continue;
    }
    if (token.kind != TokenKind::kWord || !is(token, "main") || blocks != 0) continue;
    // The declarator may stand in parentheses of its own: "int (main)()".
    std::size_t wrapped = 0;
    while (wrapped < i && i + wrapped + 1 < tokens.size() && is(tokens[i - wrapped - 1], "(") &&
           is(tokens[i + wrapped + 1], ")")) {
      ++wrapped;
    }
    if (brackets != wrapped || i < wrapped + 1 || !is_main_return_type(tokens[i - wrapped - 1])) continue;
    const std::size_t parameters = i + wrapped + 1;
    if (parameters < tokens.size() && is(tokens[parameters], "(") && followed_by_body(tokens, parameters))
      ++mains;
  }
  return mains;
}

}  // namespace kovra::runtime
