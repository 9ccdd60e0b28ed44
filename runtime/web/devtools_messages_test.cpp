// The capture helper's reader of DevTools messages: messages of the protocol's shape are read member
// by member; a message without a member the helper relies on, or with one of another type, is
// malformed instead of being read through an unchecked access.
#include "runtime/web/devtools_messages.hpp"

#include <gtest/gtest.h>

namespace kovra::runtime::web::devtools {
namespace {

using core::Json;

// Reads a message and, for the events the helper handles, their parameters: true when readable.
bool readable(std::string_view text) {
  // Two stages, as in real use: the envelope first, then the parameters by event name. A failure
  // in either gives false.
  auto message = read_message(text);
  if (!message) return false;
  const std::string& m = message->method;
  const Json& p = message->params;
  if (m == "Network.requestWillBeSent") return read_request_sent(p).has_value();
  if (m == "Network.loadingFinished" || m == "Network.loadingFailed" ||
      m == "Network.requestWillBeSentExtraInfo")
    return read_loading_ended(p).has_value();
  if (m == "Page.frameNavigated") return read_frame_navigated(p).has_value();
  if (m == "Network.responseReceived") return read_response_received(p).has_value();
  if (m == "Fetch.requestPaused") return read_request_paused(p).has_value();
  if (m == "Fetch.authRequired") return read_auth_required(p).has_value();
  if (m == "Target.attachedToTarget") return read_attached_target(p).has_value();
  // Replies land here too, since their method is empty and matches no name above; for them and for
  // unlisted events read_message alone decides.
  return true;
}

// The cases down to the frame given as "F" have a sound envelope and fail in the reader of their
// event. From "params":[] on, read_message itself refuses them.
TEST(DevtoolsMessages, MessagesWithoutTheMembersTheHelperReliesOnAreMalformed) {
  // Some numbers are picked to catch narrowing: 4294967496 is 2^32 + 200 and would pass as status
  // 200 if cut to 32 bits, and the id 4294967296 would become 0. The values 1e300, 200.0 and 1.5
  // are floats, refused whatever their size. The last text is broken off in the middle, so it
  // fails in the parser.
  const char* malformed[] = {
      R"({"sessionId":"S","method":"Network.responseReceived","params":{"type":"Document","frameId":"F"}})",
      R"({"sessionId":"S","method":"Network.responseReceived","params":{"type":"Document","frameId":"F","response":"x"}})",
      R"({"sessionId":"S","method":"Network.responseReceived","params":{"type":"Document","frameId":"F","response":{"status":1e300}}})",
      R"({"sessionId":"S","method":"Network.responseReceived","params":{"type":"Document","response":{"status":4294967496}}})",
      R"({"sessionId":"S","method":"Network.responseReceived","params":{"type":"Document","response":{"status":200.0}}})",
      R"({"sessionId":"S","method":"Fetch.requestPaused","params":{}})",
      R"({"sessionId":"S","method":"Fetch.requestPaused","params":{"requestId":"R","frameId":"F","resourceType":"Image","request":{"method":"GET","url":"https://a.example/","headers":{"X":1}}}})",
      R"({"sessionId":"S","method":"Fetch.requestPaused","params":{"requestId":"R","frameId":"F","resourceType":"Image","request":{"method":"GET","url":"https://a.example/","headers":{}},"responseStatusCode":200,"responseHeaders":[{"name":"X"}]}})",
      R"({"sessionId":"S","method":"Fetch.authRequired","params":{}})",
      R"({"sessionId":"S","method":"Target.attachedToTarget","params":{"sessionId":"W"}})",
      R"({"sessionId":"S","method":"Target.attachedToTarget","params":{"sessionId":"W","targetInfo":{"type":"worker"}}})",
      R"({"sessionId":"S","method":"Network.loadingFinished","params":{"requestId":7}})",
      R"({"method":"Network.requestWillBeSent","params":{"requestId":"R","type":5}})",
      R"({"method":"Network.requestWillBeSent","params":{"requestId":"R","loaderId":{}}})",
      R"({"method":"Network.requestWillBeSentExtraInfo","params":{"headers":{}}})",
      R"({"sessionId":"S","method":"Page.frameNavigated","params":{"frame":{"id":"F"}}})",
      R"({"sessionId":"S","method":"Page.frameNavigated","params":{"frame":"F"}})",
      R"({"method":"Page.frameNavigated","params":[]})",
      R"({"sessionId":1,"method":"Page.frameNavigated"})",
      R"({"method":7})",
      R"({"id":"1","result":{}})",
      R"({"id":1.5,"result":{}})",
      R"({"id":4294967296,"result":{}})",
      R"({"id":1,"result":"x"})",
      R"({})",
      R"([1])",
      R"({"id":1,)",
  };
  // Streaming the text names the failing case, as the loop would otherwise report the same line
  // for each of them.
  for (const char* text : malformed) EXPECT_FALSE(readable(text)) << text;
}

// The counterpart of the test above: sound input must come through with its values intact, and
// absent optional members must take their defaults.
TEST(DevtoolsMessages, MessagesOfTheProtocolsShapeAreReadMemberByMember) {
  // A response-stage pause with a status and response headers. The extra "unknown" member shows
  // that members no reader looks up do no harm.
  auto paused = read_message(
      R"({"sessionId":"S","method":"Fetch.requestPaused","params":{"requestId":"interception-1","networkId":"N7",)"
      R"("frameId":"F","resourceType":"Document","request":{"method":"GET","url":"https://a.example/",)"
      R"("headers":{"Cookie":"c=1","Accept":"*/*"}},"responseStatusCode":302,)"
      R"("responseHeaders":[{"name":"Location","value":"/next"}],"unknown":{"x":[1]}}})");
  // ASSERT rather than EXPECT wherever the value is dereferenced next, so that a failed read ends
  // the test instead of touching an empty expected.
  ASSERT_TRUE(paused.has_value());
  EXPECT_EQ(paused->session, "S");
  auto request = read_request_paused(paused->params);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->request_id, "interception-1");
  EXPECT_EQ(request->network_id, "N7");
  EXPECT_EQ(request->url, "https://a.example/");
  ASSERT_EQ(request->request_headers.size(), 2u);
  // Cookie comes first in the text above, so index 0 being Accept shows that the order of request
  // headers as sent is lost in parsing.
  EXPECT_EQ(request->request_headers[0].name, "Accept");  // members come sorted
  EXPECT_TRUE(request->response_stage());
  // Compares an optional with an int, so an absent status would fail here as well.
  EXPECT_EQ(request->response_status, 302);
  ASSERT_EQ(request->response_headers.size(), 1u);
  EXPECT_EQ(request->response_headers[0].value, "/next");

  // The request stage has neither a status nor an error; a frame may be absent from a response.
  auto early = read_request_paused(Json::parse(
      R"({"requestId":"R","frameId":"F","resourceType":"Image","request":{"method":"GET","url":"u","headers":{}}})"));
  ASSERT_TRUE(early.has_value());
  // None of the three response members is given, so both halves of response_stage() are false.
  EXPECT_FALSE(early->response_stage());
  // From here on the readers get parameters directly, without a message around them.
  auto sent = read_request_sent(Json::parse(R"({"requestId":"R","loaderId":"L","type":"Image"})"));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->loader_id, "L");
  auto navigated = read_frame_navigated(Json::parse(
      R"({"frame":{"id":"F","loaderId":"L2","url":"https://a.example/next"},"type":"Navigation"})"));
  ASSERT_TRUE(navigated.has_value());
  EXPECT_EQ(navigated->frame_id, "F");
  // The loader comes from inside "frame"; the url and type next to it are ignored.
  EXPECT_EQ(navigated->loader_id, "L2");
  // No frameId here: it must come back empty and not make the event malformed.
  auto response = read_response_received(Json::parse(R"({"type":"Script","response":{"status":404}})"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->frame_id, "");
  EXPECT_EQ(response->status, 404);

  // An error reply is still a readable message: the failure shows in the error flag, not as
  // malformed.
  auto reply = read_message(R"({"id":12,"error":{"code":-32602,"message":"doesn't support closing"}})");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->id, 12);
  EXPECT_TRUE(reply->error);
  // With no "result" in the text, the field keeps its default empty object.
  EXPECT_TRUE(reply->result.empty());

  // Only the flags are checked; the reader leaves "aGk=" undecoded.
  auto piece = read_body_piece(Json::parse(R"({"data":"aGk=","base64Encoded":true,"eof":false})"));
  ASSERT_TRUE(piece.has_value());
  EXPECT_TRUE(piece->base64);
  // base64Encoded is missing too, but that alone would default to false; the missing eof is what
  // refuses the piece.
  EXPECT_FALSE(read_body_piece(Json::parse(R"({"data":"hi"})")).has_value());  // eof is not optional
  // An undefined result arrives without a "value" member, which reads as null.
  auto evaluation = read_evaluation(Json::parse(R"({"result":{"type":"undefined"}})"));
  ASSERT_TRUE(evaluation.has_value());
  EXPECT_TRUE(evaluation->value.is_null());
  // exceptionDetails alone is not enough, since the inner "result" object is required even for an
  // expression that threw.
  EXPECT_FALSE(read_evaluation(Json::parse(R"({"exceptionDetails":{}})")).has_value());
  // The single entry lacks targetId, which refuses the whole list.
  EXPECT_FALSE(read_targets(Json::parse(R"({"targetInfos":[{"type":"page"}]})")).has_value());
  // The inner frame is a text where an object is needed, so the second step of the lookup fails.
  EXPECT_FALSE(read_main_frame_id(Json::parse(R"({"frameTree":{"frame":"F"}})")).has_value());
  // A wrong type must not pass for absence: without errorText the same call would succeed with an
  // empty optional, meaning no navigation error.
  EXPECT_FALSE(read_navigation_error(Json::parse(R"({"errorText":false})")).has_value());
}

}  // namespace
}  // namespace kovra::runtime::web::devtools
