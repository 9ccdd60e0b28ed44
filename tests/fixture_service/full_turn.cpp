#include "tests/fixture_service/full_turn.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
#include "tests/fixture_service/environment.hpp"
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

// "# ", "// " or an HTML comment; none for a language the scenario does not know.
std::optional<std::string> comment_line(std::string_view path) {
  const std::string ext = extension_of(path);
  for (const char* hash : {"py", "sh", "rb", "toml", "yaml", "yml"})
    if (ext == hash) return "# " + std::string(kMark);
  for (const char* slashes :
       {"js", "mjs", "ts", "tsx", "jsx", "c", "cc", "cpp", "h", "hpp", "java", "rs", "go"})
    if (ext == slashes) return "// " + std::string(kMark);
  if (ext == "html" || ext == "htm" || ext == "md") return "<!-- " + std::string(kMark) + " -->";
  if (ext == "txt") return std::string(kMark);
  return std::nullopt;
}

// What one turn of the scenario remembers between its routes.
struct Turn {
  std::mutex mutex;
  std::condition_variable supplied_signal;
  std::optional<json> read;  // the file read the next poll asks for
  bool read_asked = false;
  bool supplied = false;
  int turns = 0;
};

// The first project file the scenario can change, as {path, content_hash}, from the stream request.
std::optional<json> file_to_change(const json& sent) {
  if (!sent.is_object() || !sent.contains("current_files") || !sent["current_files"].is_array())
    return std::nullopt;
  for (const json& file : sent["current_files"]) {
    if (!file.is_object() || !file.contains("path") || !file["path"].is_string()) continue;
    if (!file.contains("content_hash") || !file["content_hash"].is_string()) continue;
    if (comment_line(file["path"].get<std::string>())) return file;
  }
  return std::nullopt;
}

json member_or_null(const json& value, const char* name) {
  return value.is_object() && value.contains(name) ? value[name] : json(nullptr);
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
    const std::optional<json> file = file_to_change(sent);
    int number = 0;
    {
      std::lock_guard lock(turn->mutex);
      number = ++turn->turns;
      turn->read = file;
      turn->read_asked = false;
      turn->supplied = !file.has_value();
    }
    const std::string path = file ? (*file)["path"].get<std::string>() : std::string("ไฟล์ในโปรเจกต์");
    ChatStreamScript script;
    script.deltas = {"Kovra อ่าน ", path, " แล้ว", " · เพิ่มบรรทัดท้ายไฟล์",
                     " · กด ตรวจแผนและดู Diff เพื่อดูการเปลี่ยนแปลง"};
    script.pause = milliseconds(shape.extra_bytes > 0 ? 0 : 150);
    constexpr std::size_t kChunkBytes = 1'000;
    for (std::size_t sent = 0, n = 0; sent < shape.extra_bytes; sent += kChunkBytes, ++n) {
      script.deltas.push_back(filler_chunk(n, std::min(kChunkBytes, shape.extra_bytes - sent)));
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
                         {"issue_id", "fixture-issue-" + std::to_string(number)},
                         {"request_id", "srv-stream-1"},
                         {"desktop_memory_policy",
                          {{"authority", "SERVER_DESKTOP_MEMORY"},
                           {"project_id", member_or_null(sent, "project_id")},
                           {"record_completed", true},
                           {"state", "ANSWERED"},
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

// The modify plan: every file the request sent, with the scenario's line added at its end.
Reply modify_plan(const RecordedRequest& request) {
  const json sent = json::parse(request.body, nullptr, false);
  if (!sent.is_object()) return Reply::json(400, R"({"error":"bad request"})");
  std::vector<PlannedFile> files;
  for (const json& original : member_or_null(sent, "original_files")) {
    if (!original.is_object() || !original.contains("uri") || !original["uri"].is_string()) continue;
    const std::string path = original["uri"].get<std::string>();
    std::string content = original.value("content", "");
    if (!content.empty() && content.back() != '\n') content += '\n';
    content += full_turn_added_line(path) + "\n";
    files.push_back({path, std::move(content), std::nullopt});
  }
  return Reply::json(200, build_apply_plan(sent, files, false, log_only_retention(sent, files)).dump());
}

}  // namespace

// One LOG_ONLY record per planned file: the change is remembered as a line of the change log.
json log_only_retention(const json& sent, const std::vector<PlannedFile>& files) {
  json records = json::array();
  for (const PlannedFile& file : files) {
    std::string original;
    for (const json& sent_file : member_or_null(sent, "original_files")) {
      if (sent_file.value("uri", "") == file.path) original = sent_file.value("content", "");
    }
    records.push_back({{"schema_version", 1},
                       {"path", file.path},
                       {"policy", "LOG_ONLY"},
                       {"reason", "fixture change"},
                       {"before_file_hash", sha256_label_of(original)},
                       {"after_file_hash", sha256_label_of(file.content)},
                       {"functions", json::array()},
                       {"uncovered_changes", false}});
  }
  return records;
}

std::string full_turn_added_line(std::string_view path) {
  return comment_line(path).value_or(std::string(kMark));
}

void serve_full_turn(FixtureService& service, FullTurnAnswer answer) {
  auto turn = std::make_shared<Turn>();
  service.route(std::string(kContextPrepareRoute), context_preparer(ChatBinding::kBound));
  service.route(std::string(kDocumentsInspectRoute), document_reader(ChatBinding::kBound));
  // The turn changes a file and needs nothing from the web: however the page's web option is set, the
  // analysis hands back no web request draft.
  service.route(std::string(kAnalyzeRoute),
                [analyze = intent_analyzer(ChatBinding::kBound, milliseconds(400),
                                           {{"action", "MODIFY_BEHAVIOR"},
                                            {"scope", "PROJECT"},
                                            {"requires_mutation", true},
                                            {"auto_effort",
                                             {{"authority", "SERVER_AUTO_EFFORT"},
                                              {"schema_version", 1},
                                              {"resolved_effort", "high"}}}})](const RecordedRequest& request) {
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
  // Apply approved at the proposal's first workflow decision, without a health check; the turn is
  // remembered under the same memory policy as its answer.
  service.route(std::string(kWorkflowDecideRoute),
                workflow_decide({.record = {{"command", "COMPLETE"},
                                            {"apply_allowed", true},
                                            {"health_status", "PASSED"},
                                            {"health_message", "Kovra fixture อนุมัติ Apply"}},
                                 .remember_answer = true}));
  service.route(std::string(kModifyPlanRoute), modify_plan);
  service.route(std::string(kAuthorityDecideRoute), authority_decide({}));
}

}  // namespace kovra::fixture
