/*
 * Turns a script into a streamed answer: the handler lays out a list of steps from the request and
 * the script, and Reply::sse takes the finished list. The order is "started", the script's
 * callback, the acknowledgement, the deltas and then one of three endings. The script is moved
 * into the handler and only read there, while each request gets its own list of steps.
 */
#include "tests/fixture_service/chat_stream.hpp"

#include <utility>

namespace kovra::fixture {
namespace {

using nlohmann::json;

// The acknowledgement the desktop accepts for this request: bound to its client request id, project
// and session.
json acknowledgement(const json& sent, bool stop_owned_run) {
  json ack = {{"schema_version", 1},
              {"authority", "KOVRA_CODE_STREAM"},
              {"mode", "NO_TOTAL_TIMEOUT"},
              {"reason", stop_owned_run ? "AUTHORIZED_CODE_STARTED" : "CODE_GENERATION_STARTED"},
              {"request_id", "srv-stream-1"}};
  // Names the request lacks are left out rather than set to null; a body that failed to parse is
  // no object and yields none of the three.
  for (const char* name : {"client_request_id", "project_id", "session_id"}) {
    if (sent.is_object() && sent.contains(name)) ack[name] = sent[name];
  }
  if (stop_owned_run) ack["runtime_command"] = "STOP_OWNED_PROJECT_RUN";
  return ack;
}

void push_event(std::vector<Step>& steps, const std::string& event, bool split) {
  if (!split) {
    steps.push_back(Step::data(event));
    return;
  }
  // Cut inside the data line, after its first few bytes.
  const std::size_t data = event.find("data: ");
  // "data: " is 6 bytes, so data + 8 leaves two bytes of the payload in the first piece. An event
  // without that marker is cut at half its length.
  const std::size_t cut = data == std::string::npos ? event.size() / 2 : data + 8;
  steps.push_back(Step::data(event.substr(0, cut)));
  steps.push_back(Step::wait(std::chrono::milliseconds(2)));
  steps.push_back(Step::data(event.substr(cut)));
}

}  // namespace

FixtureService::Handler chat_streamer(ChatStreamScript script) {
  return [script = std::move(script)](const RecordedRequest& request) -> Reply {
    const json sent = json::parse(request.body, nullptr, false);
    std::vector<Step> steps;
    push_event(steps, sse_event("started", "{}"), script.split_frames);
    if (script.before_acknowledgement) steps.push_back(Step::reached(script.before_acknowledgement));
    if (script.acknowledge)
      push_event(steps, sse_event("code_policy", acknowledgement(sent, script.stop_owned_run).dump()),
                 script.split_frames);
    std::string answer;
    for (const std::string& delta : script.deltas) {
      if (script.pause.count() > 0) steps.push_back(Step::wait(script.pause));
      push_event(steps, sse_delta(delta), script.split_frames);
      answer += delta;
    }
    switch (script.end) {
      case ChatStreamScript::End::kDropMidEvent: {
        // Half the bytes, rounded down, leave out the event's end, so the client holds an
        // unfinished event when the connection drops.
        const std::string half = sse_delta("never finished");
        steps.push_back(Step::data(half.substr(0, half.size() / 2)));
        steps.push_back(Step::drop());
        break;
      }
      case ChatStreamScript::End::kHang:
        steps.push_back(Step::hang());
        break;
      case ChatStreamScript::End::kResult: {
        const json body =
            script.result.is_null() ? json{{"answer", answer}, {"server_error", nullptr}} : script.result;
        push_event(steps, sse_result(script.result_status, body.dump()), script.split_frames);
        break;
      }
    }
    return Reply::sse(std::move(steps));
  };
}

}  // namespace kovra::fixture
