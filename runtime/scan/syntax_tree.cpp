#include "runtime/scan/syntax_tree.hpp"

#include <chrono>
#include <memory>

namespace kovra::runtime {
namespace {

struct ParserDeleter {
  void operator()(TSParser* parser) const noexcept { ts_parser_delete(parser); }
};

struct InputBuffer {
  std::string_view text;
};

const char* read_buffer(void* payload, std::uint32_t byte_index, TSPoint, std::uint32_t* bytes_read) {
  const auto* buffer = static_cast<const InputBuffer*>(payload);
  if (byte_index >= buffer->text.size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<std::uint32_t>(buffer->text.size() - byte_index);
  return buffer->text.data() + byte_index;
}

struct Deadline {
  std::chrono::steady_clock::time_point at;
};

// Returning true tells the parser to give up; it then returns no tree.
bool past_deadline(TSParseState* state) {
  const auto* deadline = static_cast<const Deadline*>(state->payload);
  return std::chrono::steady_clock::now() >= deadline->at;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::expected<SyntaxTree, std::string> parse_bounded(std::string_view text, const TSLanguage* language,
                                                     const ParseMessages& messages,
                                                     std::uint64_t timeout_micros) {
  if (text.size() > kParserMaxSourceBytes) return std::unexpected(std::string(messages.too_large));
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!parser || language == nullptr || !ts_parser_set_language(parser.get(), language)) {
    return std::unexpected(std::string(messages.unavailable));
  }
  InputBuffer buffer{text};
  TSInput input{&buffer, &read_buffer, TSInputEncodingUTF8, nullptr};
  Deadline deadline{std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_micros)};
  TSParseOptions options{&deadline, &past_deadline};
  TSTree* raw = ts_parser_parse_with_options(parser.get(), nullptr, input, options);
  if (raw == nullptr) return std::unexpected(std::string(messages.deadline));
  SyntaxTree tree(raw);
  if (ts_node_has_error(tree.root())) return std::unexpected(std::string(messages.invalid));
  return tree;
}

std::optional<std::string_view> range_text(std::string_view text, std::uint32_t start, std::uint32_t end) {
  if (start > end || end > text.size()) return std::nullopt;
  if (start < text.size() && is_continuation_byte(text[start])) return std::nullopt;
  if (end < text.size() && is_continuation_byte(text[end])) return std::nullopt;
  return text.substr(start, end - start);
}

std::optional<TSNode> field_child(TSNode node, std::string_view field) {
  TSNode child = ts_node_child_by_field_name(node, field.data(), static_cast<std::uint32_t>(field.size()));
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

}  // namespace kovra::runtime
