#include "runtime/runs/observation_paths.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::runtime::runs {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// One reference token of a JSON Pointer (RFC 6901), unescaped; nothing for a malformed escape.
std::optional<std::string> unescape_pointer_token(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out.push_back(token[i]);
      continue;
    }
    if (i + 1 >= token.size()) return std::nullopt;
    if (token[i + 1] == '0') {
      out.push_back('~');
    } else if (token[i + 1] == '1') {
      out.push_back('/');
    } else {
      return std::nullopt;
    }
    ++i;
  }
  return out;
}

// Resolves a JSON Pointer; nothing when it names no value (or is malformed).
core::Json* resolve_pointer(core::Json& root, std::string_view pointer) {
  if (pointer.empty()) return &root;
  if (pointer.front() != '/') return nullptr;
  core::Json* current = &root;
  for (std::string_view raw : split(pointer.substr(1), '/')) {
    auto token = unescape_pointer_token(raw);
    if (!token) return nullptr;
    if (current->is_object()) {
      auto it = current->find(*token);
      if (it == current->end()) return nullptr;
      current = &*it;
    } else if (current->is_array()) {
      // An index is "0" or decimal digits without a leading zero.
      if (token->empty() || (token->size() > 1 && token->front() == '0')) return nullptr;
      std::size_t index = 0;
      const char* end = token->data() + token->size();
      auto [ptr, ec] = std::from_chars(token->data(), end, index);
      if (ec != std::errc() || ptr != end || index >= current->size()) return nullptr;
      current = &(*current)[index];
    } else {
      return nullptr;
    }
  }
  return current;
}

}  // namespace

core::Json strip_mutable_observation_paths(const core::Json& decision, core::Json facts) {
  if (!decision.is_object()) return facts;
  auto paths = decision.find("mutable_observation_paths");
  if (paths == decision.end() || !paths->is_array()) return facts;
  for (const core::Json& entry : *paths) {
    if (!entry.is_string()) continue;
    auto pieces = split(entry.get_ref<const std::string&>(), '.');
    const std::string member(pieces.back());
    pieces.pop_back();
    // The pieces before the member name, each behind a "/": one piece alone gives "/", the member
    // with the empty name of the top level, never the top level itself.
    std::string pointer = "/";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) pointer += '/';
      pointer += pieces[i];
    }
    core::Json* holder = resolve_pointer(facts, pointer);
    if (holder != nullptr && holder->is_object()) holder->erase(member);
  }
  return facts;
}

}  // namespace kovra::runtime::runs
