#include "tests/fixture_service/full_turn.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fixture_service/apply_plan.hpp"
#include "tests/fixture_service/authority.hpp"
#include "tests/fixture_service/chat.hpp"
#include "tests/fixture_service/chat_stream.hpp"
#include "tests/fixture_service/decisions.hpp"
#include "tests/fixture_service/environment.hpp"
#include "tests/fixture_service/raw_import.hpp"
#include "tests/fixture_service/run_answers.hpp"
#include "tests/fixture_service/runtime.hpp"
#include "tests/fixture_service/source_broker.hpp"
#include "tests/fixture_service/workflow.hpp"

namespace kovra::fixture {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr std::string_view kMark = "Kovra fixture: เพิ่มบรรทัดนี้จากข้อเสนอ";
// How long the streamed answer waits for the desktop to supply the file it read.
constexpr auto kSupplyWait = std::chrono::seconds(30);

std::string extension_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string out(name.substr(dot + 1));
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

enum class Comment { kHash, kSlashes, kBlock, kHtml, kPlain };

// How a line becomes a comment in the file's language; none for a language the scenario does not know.
std::optional<Comment> comment_style(std::string_view path) {
  const std::string ext = extension_of(path);
  for (const char* hash : {"py", "sh", "rb", "toml", "yaml", "yml"})
    if (ext == hash) return Comment::kHash;
  for (const char* slashes :
       {"js", "mjs", "cjs", "ts", "tsx", "jsx", "c", "cc", "cpp", "h", "hpp", "java", "rs", "go"})
    if (ext == slashes) return Comment::kSlashes;
  if (ext == "css") return Comment::kBlock;
  if (ext == "html" || ext == "htm" || ext == "md") return Comment::kHtml;
  if (ext == "txt") return Comment::kPlain;
  return std::nullopt;
}

std::string commented(Comment style, std::string_view text) {
  switch (style) {
    case Comment::kHash:
      return "# " + std::string(text);
    case Comment::kSlashes:
      return "// " + std::string(text);
    case Comment::kBlock:
      // A stylesheet knows no line comment.
      return "/* " + std::string(text) + " */";
    case Comment::kHtml:
      return "<!-- " + std::string(text) + " -->";
    case Comment::kPlain:
      break;
  }
  return std::string(text);
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Where `name` stands in `text` as a whole word (no name character either side), or npos.
std::size_t find_word(std::string_view text, std::string_view name) {
  for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const bool alone_before = at == 0 || !is_name_char(text[at - 1]);
    const bool alone_after = at + name.size() == text.size() || !is_name_char(text[at + name.size()]);
    if (alone_before && alone_after) return at;
  }
  return std::string_view::npos;
}

json member_or_null(const json& value, const char* name) {
  return value.is_object() && value.contains(name) ? value[name] : json(nullptr);
}

std::string text_member(const json& value, const char* name) {
  const json member = member_or_null(value, name);
  return member.is_string() ? member.get<std::string>() : std::string();
}

// What one turn changes: the file it read and, for a repair, the line that failed and the name the
// error says was never defined.
struct Change {
  std::string path;
  std::optional<std::size_t> failing_line;
  std::optional<std::string> undefined;
};

// What the scenario remembers between its routes: the read the next poll asks for, and each turn's
// change by the issue id its answer carried, which the plan request names again.
struct Turn {
  std::mutex mutex;
  std::condition_variable supplied_signal;
  std::optional<json> read;
  bool read_asked = false;
  bool supplied = false;
  int turns = 0;
  std::map<std::string, Change> changes;
};

std::vector<json> changeable_files(const json& sent) {
  std::vector<json> files;
  const json listed = member_or_null(sent, "current_files");
  if (!listed.is_array()) return files;
  for (const json& file : listed) {
    if (!member_or_null(file, "path").is_string() || !member_or_null(file, "content_hash").is_string())
      continue;
    if (comment_style(file["path"].get<std::string>())) files.push_back(file);
  }
  return files;
}

// The project file a turn changes, as {path, content_hash}: the one the message names (the longest
// such path), else the first under "src/", else the first the scenario can change.
std::optional<json> file_to_change(const json& sent) {
  const std::vector<json> files = changeable_files(sent);
  const std::string message = text_member(sent, "raw_intent");
  const json* named = nullptr;
  for (const json& file : files) {
    const std::string& path = file["path"].get_ref<const std::string&>();
    if (message.find(path) == std::string::npos) continue;
    if (named == nullptr || path.size() > (*named)["path"].get_ref<const std::string&>().size())
      named = &file;
  }
  if (named != nullptr) return *named;
  for (const json& file : files)
    if (file["path"].get_ref<const std::string&>().starts_with("src/")) return file;
  if (!files.empty()) return files.front();
  return std::nullopt;
}

std::optional<json> entry_of(const json& sent, const std::string& path) {
  for (const json& file : changeable_files(sent))
    if (file["path"] == path) return file;
  return std::nullopt;
}

// Plain lines of `bytes` bytes: the "#<n># " mark of the chunk, then ten-byte lines.
std::string filler_chunk(std::size_t number, std::size_t bytes) {
  std::string text = "#" + std::to_string(number) + "# ";
  while (text.size() + 10 <= bytes) text += "abcd efgh\n";
  text.append(bytes > text.size() ? bytes - text.size() : 0, '.');
  return text;
}

FixtureService::Handler streamed_answer(std::shared_ptr<Turn> turn, FullTurnAnswer shape) {
  return [turn, shape](const RecordedRequest& request) -> Reply {
    const json sent = json::parse(request.body, nullptr, false);
    // A fix-error draft carries the failed run's output: the file it points at is the one to mend.
    const std::optional<FailingLine> failing =
        failing_line(text_member(sent, "raw_intent"), member_or_null(sent, "current_files"));
    std::optional<json> file = failing ? entry_of(sent, failing->path) : std::nullopt;
    const bool repair = file.has_value();
    if (!repair) file = file_to_change(sent);
    const std::optional<std::string> undefined =
        repair ? undefined_name(text_member(sent, "raw_intent")) : std::nullopt;
    int number = 0;
    const std::string issue_id = [&] {
      std::lock_guard lock(turn->mutex);
      number = ++turn->turns;
      turn->read = file;
      turn->read_asked = false;
      turn->supplied = !file.has_value();
      const std::string id = "fixture-issue-" + std::to_string(number);
      if (file) {
        turn->changes[id] =
            Change{(*file)["path"].get<std::string>(),
                   repair ? std::optional<std::size_t>(failing->line) : std::nullopt, undefined};
      }
      return id;
    }();
    const std::string path = file ? (*file)["path"].get<std::string>() : std::string("ไฟล์ในโปรเจกต์");
    ChatStreamScript script;
    if (repair) {
      script.deltas = {"Kovra อ่าน Error แล้ว",
                       " · " + path + " บรรทัด " + std::to_string(failing->line) + " ทำให้รันไม่ผ่าน",
                       undefined ? " · ลบชื่อ " + *undefined + " ที่ไม่มีการประกาศไว้ออก"
                                 : std::string(" · ปิดบรรทัดนั้นเป็น comment"),
                       " · กด Apply เพื่อแก้ไฟล์"};
    } else {
      script.deltas = {"Kovra อ่าน ", path, " แล้ว", " · เพิ่มบรรทัดท้ายไฟล์",
                       " · กด ตรวจแผนและดู Diff เพื่อดูการเปลี่ยนแปลง"};
    }
    script.pause = milliseconds(shape.extra_bytes > 0 ? 0 : 150);
    constexpr std::size_t kChunkBytes = 1'000;
    for (std::size_t sent_bytes = 0, n = 0; sent_bytes < shape.extra_bytes; sent_bytes += kChunkBytes, ++n) {
      script.deltas.push_back(filler_chunk(n, std::min(kChunkBytes, shape.extra_bytes - sent_bytes)));
    }
    script.acknowledge = true;
    script.before_acknowledgement = [turn] {
      std::unique_lock lock(turn->mutex);
      turn->supplied_signal.wait_for(lock, kSupplyWait, [&] { return turn->supplied; });
    };
    std::string answer;
    for (const std::string& delta : script.deltas) answer += delta;
    script.result = json{{"answer", answer},
                         {"server_error", nullptr},
                         {"issue_id", issue_id},
                         {"request_id", "srv-stream-" + std::to_string(number)},
                         {"desktop_memory_policy",
                          {{"authority", "SERVER_DESKTOP_MEMORY"},
                           {"project_id", member_or_null(sent, "project_id")},
                           {"record_completed", true},
                           // A turn whose plan changes a file proposes that change: its note entry
                           // stays "PROPOSED" until the change is applied, when it becomes "APPLIED".
                           {"state", file ? "PROPOSED" : "ANSWERED"},
                           {"retain_output", true},
                           {"answer_hash", sha256_label_of(answer)}}}};
    return chat_streamer(std::move(script))(request);
  };
}

json read_poll(const std::shared_ptr<Turn>& turn) {
  std::lock_guard lock(turn->mutex);
  if (!turn->read || turn->read_asked) return poll_answer({});
  turn->read_asked = true;
  return poll_answer({file_read("fixture-read-" + std::to_string(turn->turns), (*turn->read)["path"],
                                (*turn->read)["content_hash"])});
}

// The modify plan of the turn the request names: its file with the failing line commented out, or
// with the scenario's line added at its end. A turn the scenario does not know changes every file the
// request sent that way.
FixtureService::Handler modify_plan(std::shared_ptr<Turn> turn) {
  return [turn](const RecordedRequest& request) -> Reply {
    const json sent = json::parse(request.body, nullptr, false);
    if (!sent.is_object()) return Reply::json(400, R"({"error":"bad request"})");
    std::optional<Change> change;
    {
      std::lock_guard lock(turn->mutex);
      const auto found = turn->changes.find(text_member(sent, "issue_id"));
      if (found != turn->changes.end()) change = found->second;
    }
    std::vector<PlannedFile> files;
    for (const json& original : member_or_null(sent, "original_files")) {
      if (!original.is_object() || !original.contains("uri") || !original["uri"].is_string()) continue;
      const std::string path = original["uri"].get<std::string>();
      if (change && change->path != path) continue;
      std::string content = original.value("content", "");
      if (change && change->failing_line) {
        content = mend_failing_line(path, std::move(content), *change->failing_line, change->undefined);
      } else {
        if (!content.empty() && content.back() != '\n') content += '\n';
        content += full_turn_added_line(path) + "\n";
      }
      files.push_back({path, std::move(content), std::nullopt});
    }
    return Reply::json(200, build_apply_plan(sent, files, false, retention_of_plan(sent, files)).dump());
  };
}

bool names_a_cargo_package(const json& sent) {
  const json files = member_or_null(member_or_null(sent, "request"), "current_files");
  if (!files.is_array()) return false;
  return std::ranges::any_of(files,
                             [](const json& file) { return member_or_null(file, "path") == "Cargo.toml"; });
}

// After the reason a check of the proposal did not run for.
constexpr std::string_view kNotCheckedAdvice =
    " · ยังไม่ได้ Build/Test ข้อเสนอนี้ จึงยังไม่อนุมัติ Apply · แก้ตามเหตุนี้แล้วส่งคำขอใหม่ หรือเปิด Diff ดูการเปลี่ยนแปลง";
// After the reason the steps that did run cannot judge the proposal (the project changed meanwhile, a
// step failed in a copy without files it may need).
constexpr std::string_view kNotJudgedAdvice =
    " · ผลตรวจนี้จึงใช้ตัดสินข้อเสนอไม่ได้ และยังไม่อนุมัติ Apply · แก้ตามเหตุนี้แล้วส่งคำขอใหม่ หรือเปิด Diff ดูการเปลี่ยนแปลง";

// Why a proposal of any project but a Cargo package is approved without a check: the check in a copy
// builds and tests only a Cargo package, so nothing of it was built or tested before Apply. What the
// runtime panel offers for the project after Apply follows (after_apply_steps).
constexpr std::string_view kNotBuiltBeforeApply =
    "Kovra Build และ Test ข้อเสนอในสำเนาโปรเจกต์ก่อน Apply เฉพาะ Rust (Cargo package) · ";

// The proposal's health round: Apply is approved at once, not checked, except for a Cargo package,
// whose proposal is first built and tested in a copy (with the user's consent) and approved only when
// that passed.
FixtureService::Handler health_round() {
  return [](const RecordedRequest& request) -> Reply {
    const json sent = json::parse(request.body, nullptr, false);
    json record = {{"command", "COMPLETE"},
                   {"apply_allowed", true},
                   {"health_status", "NOT_CHECKED"},
                   {"health_message",
                    std::string(kNotBuiltBeforeApply) +
                        after_apply_steps(member_or_null(member_or_null(sent, "request"), "current_files"))}};
    if (names_a_cargo_package(sent)) {
      if (text_member(sent, "stage") == "INITIAL") {
        record = cargo_health_check_order();
      } else if (const json evidence = member_or_null(sent, "evidence");
                 text_member(evidence, "status") != "OBSERVED") {
        // The check never ran (the copy refused, consent declined, cancelled, stale), or its steps
        // ran but cannot speak for the proposal: its own status and reason are the answer, with what
        // the user can do, not a failed Build or Test.
        const std::string reason = text_member(evidence, "message");
        const bool ran =
            !member_or_null(evidence, "build").is_null() || !member_or_null(evidence, "test").is_null();
        record = {{"command", "COMPLETE"},
                  {"apply_allowed", false},
                  {"health_status", text_member(evidence, "status")},
                  {"health_message", reason + std::string(ran ? kNotJudgedAdvice : kNotCheckedAdvice)}};
      } else {
        const HealthVerdict verdict = judge_health_evidence(member_or_null(sent, "evidence"));
        const bool passed = verdict.status == "PASSED";
        record = {{"command", "COMPLETE"},
                  {"apply_allowed", passed},
                  {"health_status", verdict.status},
                  {"health_message", passed ? std::string(kProposalCheckPassed)
                                     : verdict.status == "NO_TESTS"
                                         ? std::string(kProposalCheckFoundNoTests)
                                         : proposal_check_failed_message(verdict.failed_step)},
                  {"tests_passed", verdict.passed}};
      }
    }
    return workflow_decide({.record = record, .remember_answer = true})(request);
  };
}

}  // namespace

std::string proposal_check_failed_message(std::string_view failed_step) {
  const std::string step = failed_step == "build" ? "Build" : failed_step == "run" ? "Run" : "Test";
  return step + " ของข้อเสนอยังไม่ผ่านในสำเนาโปรเจกต์ · ยังไม่อนุมัติ Apply และไฟล์ของคุณยังไม่เปลี่ยน · ดู Output ของ " +
         step + " ใต้คำตอบนี้ แล้วพิมพ์ขอให้ Kovra ส่งข้อเสนอที่แก้แล้วในแชท";
}

std::optional<FailingLine> failing_line(std::string_view output, const json& current_files) {
  std::optional<FailingLine> found;
  std::size_t found_at = 0;
  if (!current_files.is_array()) return found;
  const auto number_at = [&output](std::size_t at) -> std::optional<std::size_t> {
    std::size_t line = 0, digits = 0;
    while (at + digits < output.size() && output[at + digits] >= '0' && output[at + digits] <= '9' &&
           digits < 9) {
      line = line * 10 + static_cast<std::size_t>(output[at + digits] - '0');
      ++digits;
    }
    if (digits == 0 || line == 0) return std::nullopt;
    return line;
  };
  for (const json& file : current_files) {
    const std::string path = text_member(file, "path");
    if (path.empty()) continue;
    for (std::size_t at = output.find(path); at != std::string_view::npos; at = output.find(path, at + 1)) {
      // Whole path components only: "src/app.py" is not found inside "xsrc/app.py" or "my-src/app.py"
      // (and, by what must follow it, not inside "src/app.pyi"); a line may begin with it.
      if (at > 0 && (is_name_char(output[at - 1]) || output[at - 1] == '.' || output[at - 1] == '-')) {
        continue;
      }
      // What follows the path: Python's '", line N', tsc's "(L,C)", and ":L" for the rest (g++ and
      // clang "path:L:C", javac "path:L", rustc "--> path:L:C", node's stack "(/root/path:L:C)").
      const std::size_t after = at + path.size();
      const std::string_view rest = output.substr(after);
      std::optional<std::size_t> line;
      if (rest.starts_with("\", line ")) line = number_at(after + 8);
      if (rest.starts_with(":")) line = number_at(after + 1);
      if (rest.starts_with("(")) {
        line = number_at(after + 1);
        const std::size_t comma = rest.find_first_not_of("0123456789", 1);
        if (comma == std::string_view::npos || rest[comma] != ',') line.reset();
      }
      if (line && (!found || at >= found_at)) {
        found = FailingLine{path, *line};
        found_at = at;
      }
    }
  }
  return found;
}

std::optional<std::string> undefined_name(std::string_view output) {
  // What each toolchain writes around the name, in the order they are looked for.
  static constexpr std::pair<std::string_view, std::string_view> kAround[] = {
      {"NameError: name '", "' is not defined"}, {"Cannot find name '", "'"},
      {"ReferenceError: ", " is not defined"},   {"cannot find value `", "`"},
      {"cannot find function `", "`"},           {"cannot find macro `", "`"},
  };
  for (const auto& [before, after] : kAround) {
    const std::size_t at = output.find(before);
    if (at == std::string_view::npos) continue;
    const std::size_t start = at + before.size();
    const std::size_t end = output.find(after, start);
    if (end == std::string_view::npos) continue;
    const std::string_view name = output.substr(start, end - start);
    if (!name.empty() && std::ranges::all_of(name, is_name_char)) return std::string(name);
  }
  return std::nullopt;
}

std::string mend_failing_line(std::string_view path, std::string content, std::size_t line,
                              const std::optional<std::string>& undefined) {
  std::size_t start = 0;
  for (std::size_t n = 1; n < line; ++n) {
    start = content.find('\n', start);
    if (start == std::string::npos) return content;
    ++start;
  }
  if (start >= content.size()) return content;
  std::size_t end = content.find('\n', start);
  if (end == std::string::npos) end = content.size();
  std::string text = content.substr(start, end - start);
  if (const std::size_t word = undefined ? find_word(text, *undefined) : std::string::npos;
      word != std::string::npos) {
    text.erase(word, undefined->size());
    // A line that held nothing but the name (and its ";" or "()") goes with it.
    if (std::ranges::all_of(
            text, [](char c) { return std::string_view(" \t;()").find(c) != std::string_view::npos; })) {
      content.erase(start, end < content.size() ? end + 1 - start : end - start);
    } else {
      content.replace(start, end - start, text);
    }
    return content;
  }
  // The comment keeps the line's indentation, so the lines around it still read as before.
  const std::size_t indent = text.find_first_not_of(" \t");
  if (indent == std::string::npos) return content;
  const Comment style = comment_style(path).value_or(Comment::kPlain);
  content.replace(start, end - start, text.substr(0, indent) + commented(style, text.substr(indent)));
  return content;
}

json retention_of_plan(const json& sent, const std::vector<PlannedFile>& files) {
  json records = json::array();
  for (const PlannedFile& file : files) {
    std::string original;
    for (const json& sent_file : member_or_null(sent, "original_files")) {
      if (sent_file.value("uri", "") == file.path) original = sent_file.value("content", "");
    }
    const bool source = file.path.starts_with("src/");
    const bool rust = source && file.path.size() > 7 && file.path.ends_with(".rs");
    records.push_back({{"schema_version", 1},
                       {"path", file.path},
                       {"policy", rust     ? "FUNCTIONS"
                                  : source ? "UNAVAILABLE"
                                           : "LOG_ONLY"},
                       {"reason", "fixture change"},
                       {"before_file_hash", sha256_label_of(original)},
                       {"after_file_hash", sha256_label_of(file.content)},
                       {"functions", json::array()},
                       {"uncovered_changes", rust}});
  }
  return records;
}

std::string full_turn_added_line(std::string_view path) {
  return commented(comment_style(path).value_or(Comment::kPlain), kMark);
}

void serve_full_turn(FixtureService& service, FullTurnAnswer answer) {
  auto turn = std::make_shared<Turn>();
  service.route(std::string(kContextPrepareRoute), context_preparer(ChatBinding::kBound));
  service.route(std::string(kDocumentsInspectRoute), document_reader(ChatBinding::kBound));
  // The turn changes a file and needs nothing from the web: however the page's web option is set, the
  // analysis hands back no web request draft.
  service.route(
      std::string(kAnalyzeRoute),
      [analyze = intent_analyzer(
           ChatBinding::kBound, milliseconds(400),
           {{"action", "MODIFY_BEHAVIOR"},
            {"scope", "PROJECT"},
            {"requires_mutation", true},
            {"auto_effort",
             {{"authority", "SERVER_AUTO_EFFORT"}, {"schema_version", 1}, {"resolved_effort", "high"}}}})](
          const RecordedRequest& request) {
        Reply reply = analyze(request);
        json answer = json::parse(reply.body.front().bytes);
        answer.erase("web_draft");
        reply.body.front().bytes = answer.dump();
        return reply;
      });
  service.reply(std::string(kRequestsCancelRoute), Reply::json(200, "{}"));
  service.route(std::string(kEnvironmentPrepareRoute), environment_prepare({.skip = true}));
  service.route(std::string(kChatStreamRoute), streamed_answer(turn, answer));
  SourceBrokerScript broker;
  broker.answer_poll = [turn](std::size_t) { return read_poll(turn); };
  broker.on_supply = [turn](std::size_t, const json&) {
    std::lock_guard lock(turn->mutex);
    turn->supplied = true;
    turn->supplied_signal.notify_all();
  };
  serve_source_broker(service, std::move(broker));
  // The turn is remembered under the same memory policy as its answer.
  service.route(std::string(kWorkflowDecideRoute), health_round());
  service.route(std::string(kModifyPlanRoute), modify_plan(turn));
  service.route(std::string(kAuthorityDecideRoute), scenario_decisions());
  service.route(std::string(kRuntimePrepareRoute), runtime_answers());
  // File → import of a draft: the draft's files as they stand in it, authorised for the empty folder
  // the user chose.
  serve_raw_import(service, {});
}

}  // namespace kovra::fixture
