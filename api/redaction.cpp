#include "api/redaction.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/ascii.hpp"
#include "core/ids.hpp"

namespace kovra::api {

std::string replace_secret(std::string_view text, std::string_view secret) {
  std::string out;
  if (secret.empty()) return std::string(text);
  out.reserve(text.size());
  std::size_t from = 0;
  for (;;) {
    const auto at = text.find(secret, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    out.append(kRedactedMarker);
    from = at + secret.size();
  }
  out.append(text.substr(from));
  return out;
}

namespace {

using core::hex_digit_value;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }


// Base64 of a short key could turn up by chance in ordinary text; below this length only the plain
// and URL-encoded spellings are looked for.
constexpr std::size_t kShortestEncodedKey = 12;

// Every spelling of one key that an answer may carry: the key itself with any of its bytes written as
// a %XX escape (either case), and the base64 runs (standard and URL alphabets) that the key produces
// at each of the three alignments inside longer encoded data. A run keeps only the characters that
// depend on key bytes alone, so it is found whatever surrounds the key. Built once per answer or
// stream: the runs take three encodings, and a stream brings thousands of pieces.
class KeySpellings {
 public:
  explicit KeySpellings(std::string_view key) : key_(key) {
    if (key_.empty()) return;
    starts_[static_cast<unsigned char>(key_[0])] = true;
    starts_[static_cast<unsigned char>('%')] = true;
    if (key_.size() >= kShortestEncodedKey) {
      for (std::size_t lead = 0; lead < 3; ++lead) {
        std::string bytes(lead, '\0');
        bytes.append(key_);
        std::string encoded = core::base64_encode(bytes);
        core::wipe(bytes);
        while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
        if ((lead + key_.size()) % 3 != 0) encoded.pop_back();  // its low bits come from the next byte
        const std::size_t skip = lead == 0 ? 0 : lead + 1;      // characters that hold lead bytes
        std::string run = encoded.substr(skip);
        core::wipe(encoded);
        std::string url = run;
        std::ranges::replace(url, '+', '-');
        std::ranges::replace(url, '/', '_');
        runs_.push_back(std::move(run));
        if (url != runs_.back()) {
          runs_.push_back(std::move(url));
        } else {
          core::wipe(url);
        }
      }
    }
    longest_ = key_.size() * 3;
    for (const auto& run : runs_) {
      longest_ = std::max(longest_, run.size());
      starts_[static_cast<unsigned char>(run[0])] = true;
    }
  }
  KeySpellings(const KeySpellings&) = delete;
  KeySpellings& operator=(const KeySpellings&) = delete;
  ~KeySpellings() {
    core::wipe(key_);
    for (auto& run : runs_) core::wipe(run);
    starts_.fill(false);
  }

  bool empty() const { return key_.empty(); }

  // Whether a spelling may begin with this byte: most text is passed over on this test alone.
  bool may_start(char c) const { return starts_[static_cast<unsigned char>(c)]; }

  // The first position from `at` on where a spelling may begin, or text.size().
  std::size_t next_start(std::string_view text, std::size_t at) const {
    while (at < text.size() && !may_start(text[at])) ++at;
    return at;
  }

  // Length of a whole spelling starting at `at`, or 0.
  std::size_t whole_at(std::string_view text, std::size_t at) const {
    if (!may_start(text[at])) return 0;
    std::size_t length = 0;
    if (spelled_at(text, at, length) == Found::whole) return length;
    for (const auto& run : runs_)
      if (text.substr(at).starts_with(run)) return run.size();
    return 0;
  }

  // Whether text[at..] is the unfinished start of the key as written or escaped that already names at
  // least one whole key byte. A bare "%" or "%X" names none, and a base64 run's start is not the key
  // itself: short tails like these are common in ordinary text ("100%", the "a" of "Kovra").
  bool names_key_bytes_at(std::string_view text, std::size_t at) const {
    if (!may_start(text[at])) return false;
    std::size_t matched = 0;
    return spelled_at(text, at, matched) == Found::unfinished && matched > 0;
  }

  // Whether text[at..] is the unfinished start of a spelling, so the rest may still arrive.
  bool unfinished_at(std::string_view text, std::size_t at) const {
    if (!may_start(text[at])) return false;
    std::size_t length = 0;
    if (spelled_at(text, at, length) == Found::unfinished) return true;
    const auto tail = text.substr(at);
    return std::ranges::any_of(
        runs_, [&](const std::string& run) { return tail.size() < run.size() && run.starts_with(tail); });
  }

  // The longest tail that unfinished_at can accept.
  std::size_t longest() const { return longest_; }

 private:
  enum class Found { none, whole, unfinished };

  // On Found::whole, `length` is the spelling's length in text; on Found::unfinished, the number of key
  // bytes spelled completely so far.
  Found spelled_at(std::string_view text, std::size_t at, std::size_t& length) const {
    std::size_t pos = at;
    for (std::size_t i = 0; i < key_.size(); ++i) {
      length = i;
      if (pos == text.size()) return i > 0 && !is_continuation(key_[i]) ? Found::unfinished : Found::none;
      if (text[pos] == key_[i]) {
        ++pos;
        continue;
      }
      if (text[pos] != '%') return Found::none;
      const auto wanted = static_cast<unsigned char>(key_[i]);
      if (pos + 1 == text.size()) return Found::unfinished;
      if (hex_digit_value(text[pos + 1]) != wanted >> 4) return Found::none;
      if (pos + 2 == text.size()) return Found::unfinished;
      if (hex_digit_value(text[pos + 2]) != (wanted & 0xF)) return Found::none;
      pos += 3;
    }
    length = pos - at;
    return Found::whole;
  }

  std::string key_;
  std::vector<std::string> runs_;
  std::array<bool, 256> starts_{};
  std::size_t longest_ = 0;
};

void redact_in_place(std::string& text, const KeySpellings& spellings) {
  if (spellings.empty()) return;
  std::string out;
  bool changed = false;
  std::size_t copied = 0;
  for (std::size_t at = spellings.next_start(text, 0); at < text.size();
       at = spellings.next_start(text, at)) {
    const std::size_t length = spellings.whole_at(text, at);
    if (length == 0) {
      ++at;
      continue;
    }
    out.append(text, copied, at - copied);
    out.append(kRedactedMarker);
    at += length;
    copied = at;
    changed = true;
  }
  if (!changed) return;
  out.append(text, copied);
  core::wipe(text);
  text = std::move(out);
}

}  // namespace

// The Kovra key's spellings, then the provider key's: replaced in that order.
struct StreamRedactor::Keys {
  KeySpellings first;
  KeySpellings second;
  Keys(std::string_view kovra_key, std::string_view provider_key) : first(kovra_key), second(provider_key) {}
};

namespace {

using Keys = StreamRedactor::Keys;

void redact_text(std::string& text, const Keys& keys) {
  redact_in_place(text, keys.first);
  redact_in_place(text, keys.second);
}

std::string redacted_copy(std::string_view text, const Keys& keys) {
  std::string copy(text);
  redact_text(copy, keys);
  return copy;
}

void redact_walk(core::Json& value, const Keys& keys) {
  if (value.is_string()) {
    redact_text(value.get_ref<std::string&>(), keys);
  } else if (value.is_array()) {
    for (auto& item : value) redact_walk(item, keys);
  } else if (value.is_object()) {
    // A member name can carry a key as well as any text can. Names without a key stay as they are;
    // a renamed member keeps its value and is never lost when its new name is already taken (by a
    // name the service sent, or by another renamed member): it then takes the first free name of
    // "<name> (2)", "<name> (3)", … that carries no key either.
    std::vector<std::pair<std::string, core::Json>> renamed;
    for (auto member = value.begin(); member != value.end();) {
      redact_walk(member.value(), keys);
      std::string name = redacted_copy(member.key(), keys);
      if (name == member.key()) {
        ++member;
        continue;
      }
      renamed.emplace_back(std::move(name), std::move(member.value()));
      member = value.erase(member);
    }
    for (auto& [name, member] : renamed) {
      std::string free_name = name;
      for (int n = 2; value.contains(free_name) || redacted_copy(free_name, keys) != free_name; ++n)
        free_name = name + " (" + std::to_string(n) + ")";
      value.emplace(std::move(free_name), std::move(member));
    }
  }
}

// The longest tail of `text` that may still grow into a spelling of the secret.
std::size_t hold_for(std::string_view text, const KeySpellings& spellings) {
  if (spellings.empty()) return 0;
  const std::size_t from = text.size() > spellings.longest() ? text.size() - spellings.longest() : 0;
  for (std::size_t at = spellings.next_start(text, from); at < text.size();
       at = spellings.next_start(text, at + 1))
    if (spellings.unfinished_at(text, at)) return text.size() - at;
  return 0;
}

// Where in the held tail the written or escaped key begins, or npos when the tail is held only because
// it may begin a base64 run or an escape that names no key byte yet.
std::size_t key_start_in(std::string_view held, const KeySpellings& spellings) {
  if (spellings.empty()) return std::string_view::npos;
  for (std::size_t at = spellings.next_start(held, 0); at < held.size();
       at = spellings.next_start(held, at + 1))
    if (spellings.names_key_bytes_at(held, at)) return at;
  return std::string_view::npos;
}

}  // namespace

void redact_secrets(core::Json& value, std::string_view kovra_key, std::string_view provider_key) {
  const Keys keys(kovra_key, provider_key);
  redact_walk(value, keys);
}

void redact_secrets(core::Json& value, const RequestKeys& keys) {
  redact_secrets(value, keys.kovra_key.expose(), keys.provider_key.expose());
}

StreamRedactor::StreamRedactor(std::string_view kovra_key, std::string_view provider_key)
    : keys_(std::make_unique<const Keys>(kovra_key, provider_key)) {}

StreamRedactor::StreamRedactor(const RequestKeys& keys)
    : StreamRedactor(keys.kovra_key.expose(), keys.provider_key.expose()) {}

StreamRedactor::StreamRedactor(StreamRedactor&&) noexcept = default;
StreamRedactor& StreamRedactor::operator=(StreamRedactor&&) noexcept = default;

StreamRedactor::~StreamRedactor() { core::wipe(held_); }

std::string StreamRedactor::push(std::string_view piece) {
  std::string buffer;
  buffer.reserve(held_.size() + piece.size());
  buffer.append(held_);
  core::wipe(held_);
  buffer.append(piece);
  redact_text(buffer, *keys_);
  const std::size_t hold = std::max(hold_for(buffer, keys_->first), hold_for(buffer, keys_->second));
  if (hold > 0) {
    held_ = std::string_view(buffer).substr(buffer.size() - hold);
    buffer.erase(buffer.size() - hold);
  }
  key_start_ = std::min(key_start_in(held_, keys_->first), key_start_in(held_, keys_->second));
  return buffer;
}

std::optional<std::string> StreamRedactor::finish() {
  if (held_.empty()) return std::nullopt;
  // Only the part that spells the beginning of a key is withheld; text held back because it could have
  // begun a base64 run or an escape is ordinary text once the stream has ended, and goes on unchanged.
  std::string out = held_.substr(0, std::min(key_start_, held_.size()));
  if (key_start_ < held_.size()) out.append(kRedactedMarker);
  core::wipe(held_);
  key_start_ = std::string::npos;
  return out;
}

}  // namespace kovra::api
