#include "runtime/scan/syntax_tree.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "runtime/scan/parse_arena.hpp"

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

std::int64_t thread_cpu_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The parse's budget in the parsing thread's CPU time, so that the same bytes give the same result
// however busy the machine is. Reading that clock is a system call (about a microsecond; the parser
// asks every hundred operations), while the wall clock is read in user space. A thread's CPU time
// never runs ahead of the wall time it has had, so the CPU clock is read only when the wall clock
// says the rest of the budget could have been spent.
struct Deadline {
  std::int64_t cpu_start = 0;
  std::int64_t budget_ns = 0;
  std::chrono::steady_clock::time_point next_check;
};

// Returning true tells the parser to give up; it then returns no tree.
bool past_deadline(TSParseState* state) {
  auto* deadline = static_cast<Deadline*>(state->payload);
  const auto now = std::chrono::steady_clock::now();
  if (now < deadline->next_check) return false;
  const std::int64_t spent = thread_cpu_ns() - deadline->cpu_start;
  if (spent >= deadline->budget_ns) return true;
  deadline->next_check = now + std::chrono::nanoseconds(deadline->budget_ns - spent);
  return false;
}

// One parser per thread, reused across files: making a parser allocates its stacks and tables,
// which costs as much as parsing a small file. It is reset before every parse, so nothing of one
// text carries into the next, and it lives as long as its thread.
TSParser* thread_parser() {
  thread_local const std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  return parser.get();
}

// Budgets above a day are a day: the nanosecond arithmetic stays far from overflow.
constexpr std::uint64_t kMaxBudgetMicros = 86'400'000'000;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::expected<SyntaxTree, std::string> parse_bounded(std::string_view text, const TSLanguage* language,
                                                     const ParseMessages& messages,
                                                     std::uint64_t timeout_micros) {
  if (text.size() > kParserMaxSourceBytes) return std::unexpected(std::string(messages.too_large));
  ParseScope* scope = ParseScope::current();
  TSParser* parser = scope != nullptr ? scope->parser() : thread_parser();
  if (parser == nullptr || language == nullptr) return std::unexpected(std::string(messages.unavailable));
  ts_parser_reset(parser);
  if (!ts_parser_set_language(parser, language)) return std::unexpected(std::string(messages.unavailable));
  InputBuffer buffer{text};
  TSInput input{&buffer, &read_buffer, TSInputEncodingUTF8, nullptr};
  const auto budget_ns = static_cast<std::int64_t>(std::min<std::uint64_t>(timeout_micros, kMaxBudgetMicros) * 1'000);
  Deadline deadline{thread_cpu_ns(), budget_ns, std::chrono::steady_clock::now() + std::chrono::nanoseconds(budget_ns)};
  TSParseOptions options{&deadline, &past_deadline};
  TSTree* raw = ts_parser_parse_with_options(parser, nullptr, input, options);
  if (raw == nullptr) {
    // A halted parse keeps its stacks for a resumption that never comes: free them now.
    ts_parser_reset(parser);
    return std::unexpected(std::string(messages.deadline));
  }
  SyntaxTree tree(raw, scope != nullptr);
  if (ts_node_has_error(tree.root())) return std::unexpected(std::string(messages.invalid));
  return tree;
}

bool is_parse_deadline_failure(std::string_view message) { return message.ends_with("deadline exceeded"); }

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
