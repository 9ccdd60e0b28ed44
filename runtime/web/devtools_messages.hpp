// What the capture helper reads from the browser's DevTools pipe, read through checked accessors
// only. The browser is outside input: a page it loads can bend what it sends, and another build of
// it may send other shapes. Every member the helper relies on is looked up and its type checked here;
// a member that is absent or of another type makes the whole message malformed, which the helper
// turns into a failed capture with its audit line, never a crash or an unchecked conversion.
//
// Members the helper does not rely on are never looked at, so events the helper does not handle
// cannot make a message malformed. Pure functions over values; no input or output.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kovra::runtime::web::devtools {

// A message, or a member of one, that is not of the shape the protocol gives it.
struct Malformed {};
template <typename T>
using Read = std::expected<T, Malformed>;

// One message of the pipe: a reply (it has an "id") or an event (it has a "method").
struct Message {
  std::optional<int> id;                     // a reply: the number of the command it answers
  bool error = false;                        // a reply that carries an "error" member
  core::Json result = core::Json::object();  // a reply's "result" (empty when absent)
  std::string session;                       // "sessionId"; empty for the browser's own messages
  std::string method;                        // an event's name
  core::Json params = core::Json::object();  // an event's "params" (empty when absent)
};

// The text of one message: a JSON object whose "id" is an integer of the int range, or whose
// "method" is a text; "sessionId" a text, "params" and "result" objects where present.
Read<Message> read_message(std::string_view text);

struct Header {
  std::string name;
  std::string value;
};

// Network.requestWillBeSent: the request's id, its resource type and the document that made it
// (its loader; each empty when not given).
struct RequestSent {
  std::string request_id;
  std::string type;
  std::string loader_id;
};
Read<RequestSent> read_request_sent(const core::Json& params);

// Network.loadingFinished, Network.loadingFailed and Network.requestWillBeSentExtraInfo (the request
// has gone out on a connection): the request's id.
Read<std::string> read_loading_ended(const core::Json& params);

// Page.frameNavigated: the frame and the loader of the document it now shows.
struct FrameNavigated {
  std::string frame_id;
  std::string loader_id;
};
Read<FrameNavigated> read_frame_navigated(const core::Json& params);

// Network.responseReceived: the resource type, the frame (empty when not given) and the status,
// which must be an integer of the int range.
struct ResponseReceived {
  std::string type;
  std::string frame_id;
  int status = 0;
};
Read<ResponseReceived> read_response_received(const core::Json& params);

// Fetch.requestPaused, at the request stage (no response status and no response error) or at the
// response stage.
struct PausedRequest {
  std::string request_id;
  std::string network_id;  // empty when not given
  std::string method;
  std::string url;
  std::vector<Header> request_headers;
  std::string resource_type;
  std::string frame_id;
  std::optional<int> response_status;
  bool response_error = false;
  std::vector<Header> response_headers;
  bool response_stage() const { return response_status.has_value() || response_error; }
};
Read<PausedRequest> read_request_paused(const core::Json& params);

// Fetch.authRequired: the paused request's id.
Read<std::string> read_auth_required(const core::Json& params);

// Target.attachedToTarget: the new session, its target and whether it waits for a debugger.
struct AttachedTarget {
  std::string session_id;
  std::string target_id;
  std::string type;
  bool waiting_for_debugger = false;
};
Read<AttachedTarget> read_attached_target(const core::Json& params);

// Replies to the helper's own commands, each read from the reply's "result".
struct TargetInfo {
  std::string target_id;
  std::string type;
};
Read<std::vector<TargetInfo>> read_targets(const core::Json& result);              // Target.getTargets
Read<std::string> read_session_id(const core::Json& result);                       // Target.attachToTarget
Read<std::string> read_main_frame_id(const core::Json& result);                    // Page.getFrameTree
Read<std::optional<std::string>> read_navigation_error(const core::Json& result);  // Page.navigate

// Runtime.evaluate by value: whether the expression threw, and its value (null when none).
struct Evaluation {
  bool threw = false;
  core::Json value;
};
Read<Evaluation> read_evaluation(const core::Json& result);

Read<std::string> read_stream_handle(const core::Json& result);  // Fetch.takeResponseBodyAsStream

// IO.read: one piece of a body, base64 or text, and whether it was the last.
struct BodyPiece {
  std::string data;
  bool base64 = false;
  bool eof = false;
};
Read<BodyPiece> read_body_piece(const core::Json& result);

Read<std::string> read_screenshot(const core::Json& result);  // Page.captureScreenshot: the base64 data

}  // namespace kovra::runtime::web::devtools
