#include "api/redaction.hpp"

#include <algorithm>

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

void redact_in_place(std::string& text, std::string_view secret) {
  if (secret.empty() || text.find(secret) == std::string::npos) return;
  text = replace_secret(text, secret);
}

void redact_walk(core::Json& value, std::string_view first, std::string_view second) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    redact_in_place(text, first);
    redact_in_place(text, second);
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) redact_walk(item, first, second);
  }
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest i (1 <= i < |secret|) such that text ends with secret's first i bytes and those bytes
// end on a character boundary of the secret.
std::size_t hold_for(std::string_view text, std::string_view secret) {
  if (secret.size() < 2) return 0;
  for (std::size_t i = std::min(secret.size() - 1, text.size()); i >= 1; --i) {
    if (is_continuation(secret[i])) continue;
    if (text.substr(text.size() - i) == secret.substr(0, i)) return i;
  }
  return 0;
}

}  // namespace

void redact_secrets(core::Json& value, std::string_view kovra_key, std::string_view provider_key) {
  redact_walk(value, kovra_key, provider_key);
}

void redact_secrets(core::Json& value, const RequestKeys& keys) {
  redact_walk(value, keys.kovra_key.expose(), keys.provider_key.expose());
}

std::string StreamRedactor::push(std::string_view piece, std::string_view kovra_key,
                                 std::string_view provider_key) {
  std::string buffer;
  buffer.reserve(held_.size() + piece.size());
  buffer.append(held_);
  core::wipe(held_);
  buffer.append(piece);
  redact_in_place(buffer, kovra_key);
  redact_in_place(buffer, provider_key);
  const std::size_t hold = std::max(hold_for(buffer, kovra_key), hold_for(buffer, provider_key));
  if (hold > 0) {
    held_ = std::string_view(buffer).substr(buffer.size() - hold);
    buffer.erase(buffer.size() - hold);
  }
  return buffer;
}

std::string StreamRedactor::push(std::string_view piece, const RequestKeys& keys) {
  return push(piece, keys.kovra_key.expose(), keys.provider_key.expose());
}

StreamRedactor::~StreamRedactor() { core::wipe(held_); }

std::optional<std::string> StreamRedactor::finish() {
  if (held_.empty()) return std::nullopt;
  core::wipe(held_);
  return std::string(kRedactedMarker);
}

}  // namespace kovra::api
