/*
 * Turns a JSON script into routes of the fixture service. Each member names a route; an object
 * gives it one fixed reply, an array a sequence that advances with each request. Routes are
 * registered as they are read, so an error further on leaves the earlier ones in place.
 */
#include "tests/fixture_service/script.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

namespace kovra::fixture {

namespace {

using nlohmann::json;

// Replies given in turn, one per request; the last one answers every request after it.
struct Sequence {
  // Must hold at least one reply before next() is called, since size() - 1 would wrap around on an
  // empty list.
  std::vector<Reply> replies;
  std::mutex mutex;
  std::size_t next_index = 0;

  // With two replies the requests get indexes 0, 1, 1, 1. The lock keeps two simultaneous requests
  // from taking the same turn, and the reply is copied out so that the last one can be given
  // again.
  Reply next() {
    std::lock_guard lock(mutex);
    const std::size_t index = std::min(next_index++, replies.size() - 1);
    return replies[index];
  }
};

// The body comes from "events", else "json", else plain text; the members read after that adjust
// the reply already built. A member of the wrong type throws, which load_script catches.
std::expected<Reply, std::string> reply_from(const json& entry) {
  if (!entry.is_object()) return std::unexpected("a route's reply must be an object");
  Reply reply;
  if (entry.contains("events")) {
    std::vector<Step> steps;
    for (const auto& e : entry["events"]) {
      // An entry with a pause is only a pause: its event and data are ignored.
      if (e.contains("pause_ms")) {
        steps.push_back(Step::wait(std::chrono::milliseconds(e["pause_ms"].get<long>())));
      } else {
        steps.push_back(Step::data(sse_event(e.value("event", ""), e.value("data", ""))));
      }
    }
    reply = Reply::sse(std::move(steps));
  } else if (entry.contains("json")) {
    reply = Reply::json(200, entry["json"].dump());
  } else {
    reply = Reply::text(200, entry.value("content_type", "text/plain"), entry.value("body", ""));
  }
  reply.status = entry.value("status", 200);
  reply.reason = reply.status < 300 ? "OK" : "Error";
  if (entry.contains("headers"))
    for (const auto& [name, value] : entry["headers"].items()) reply.header(name, value.get<std::string>());
  // Steps replace the body but keep the status and headers set above. One entry may hold several
  // members, taken in the order below: {"pause_ms": 50, "bytes": "a"} sends "a" and then waits.
  if (entry.contains("steps")) {
    reply.body.clear();
    for (const auto& s : entry["steps"]) {
      if (s.contains("bytes")) reply.body.push_back(Step::data(s["bytes"].get<std::string>()));
      if (s.contains("pause_ms"))
        reply.body.push_back(Step::wait(std::chrono::milliseconds(s["pause_ms"].get<long>())));
      if (s.value("drop", false)) reply.body.push_back(Step::drop());
      if (s.value("hang", false)) reply.body.push_back(Step::hang());
    }
  }
  const std::string framing = entry.value("framing", "");
  if (framing == "length") reply.framing = Reply::Framing::Length;
  if (framing == "chunked") reply.framing = Reply::Framing::Chunked;
  if (framing == "close") reply.framing = Reply::Framing::Close;
  return reply;
}

}  // namespace

std::expected<void, std::string> load_script(FixtureService& service, std::string_view json_text) {
  json script = json::parse(json_text, nullptr, false);
  if (script.is_discarded() || !script.is_object()) return std::unexpected("the script is not a JSON object");
  try {
    for (const auto& [route, entry] : script.items()) {
      if (!entry.is_array()) {
        auto reply = reply_from(entry);
        if (!reply) return std::unexpected(route + ": " + reply.error());
        service.reply(route, std::move(*reply));
        continue;
      }
      // Shared because a Sequence holds a mutex and cannot be copied; copies of the handler thus
      // also share one position.
      auto replies = std::make_shared<Sequence>();
      for (const json& element : entry) {
        auto reply = reply_from(element);
        if (!reply) return std::unexpected(route + ": " + reply.error());
        replies->replies.push_back(std::move(*reply));
      }
      if (replies->replies.empty()) return std::unexpected(route + ": an empty reply sequence");
      service.route(route, [replies](const RecordedRequest&) { return replies->next(); });
    }
  } catch (const json::exception& e) {
    return std::unexpected(std::string("script: ") + e.what());
  }
  return {};
}

// Each "data" is a string holding JSON text, hence the inner escapes. The two deltas joined equal
// the answer in the final result.
std::string_view default_script() {
  return R"({
  "/v1/intent/analyze-ai": {"headers": {"x-request-id": "fixture-1"},
                            "json": {"intent": "CHAT", "message": "สวัสดีจาก fixture"}},
  "/v1/chat/completions/stream": {"events": [
    {"event": "started", "data": "{}"},
    {"pause_ms": 50},
    {"event": "answer_delta", "data": "{\"text\":\"สวัสดี \"}"},
    {"pause_ms": 50},
    {"event": "answer_delta", "data": "{\"text\":\"Kovra\"}"},
    {"event": "result", "data": "{\"status\":200,\"body\":{\"answer\":\"สวัสดี Kovra\"}}"}
  ]}
})";
}

}  // namespace kovra::fixture
