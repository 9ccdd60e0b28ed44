// The fixture service's full-turn scenario through the real dispatcher over HTTPS, as against a Kovra
// service behind its TLS front end: Debian's nginx before the fixture, with a certificate authority
// that only this process trusts. The analysis, the streamed answer and the Apply of its proposal all
// go over HTTP/2 and the file changes on disk; a front end whose certificate is expired or from an
// authority nobody trusts stops the turn at its first request, named to the user, with nothing sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/network_error.hpp"
#include "core/ids.hpp"
#include "tests/api/tls_front.hpp"
#include "tests/chat/harness.hpp"
#include "tests/fixture_service/apply_plan.hpp"
#include "tests/fixture_service/chat_stream.hpp"
#include "tests/fixture_service/full_turn.hpp"

namespace kovra::app::testing {
namespace {

using core::Json;
using kovra::testing::tls::TlsFront;

const std::string kHttpsApp = "print('save')\n";
const std::string kHttpsMessage = "เพิ่มบรรทัดท้ายไฟล์";

class HttpsTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().has_value());
    fixture::serve_full_turn(service_);
    auto started = front_.start(service_.port());
    ASSERT_TRUE(started) << started.error();
    // The process trusts the test's authority the way any OpenSSL program is told to; the clients
    // read it when they are made.
    ::setenv("SSL_CERT_FILE", front_.authority_file().c_str(), 1);
    project_.write("app.py", kHttpsApp);
    page_ = std::make_unique<ChatPage>(service_.origin(), project_.outside() / "memory");
    page_->open_project(project_.root());
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // Points the application's connection at one port of the front end, as a saved Kovra server is:
  // the origin every request is bound to and the client that carries them.
  void connect(TlsFront::Port port) {
    auto client = api::ApiClient::create(front_.origin(port));
    ASSERT_TRUE(client) << client.error().message;
    auto inner = *lock_api(*page_->states.api);
    inner->client = std::move(*client);
    inner->settings.origin = front_.origin(port);
  }

  // A call whose progress, if it has any, comes on a channel of its own id.
  std::pair<bool, Json> call(const std::string& command, Json args) {
    const std::uint64_t id = ++calls_;
    if (args.contains("onEvent")) args["onEvent"] = Json{{"__kovraChannel", id}};
    return page_->call(id, command, std::move(args));
  }
  std::pair<bool, Json> analyse() {
    return call(
        "api_post",
        {{"requestId", core::new_uuid_v4()},
         {"route", std::string(fixture::kAnalyzeRoute)},
         {"body", {{"project_id", page_->project_id()}, {"message", kHttpsMessage}, {"web_enabled", false}}},
         {"onEvent", nullptr}});
  }

  fixture::FixtureService service_;
  TlsFront front_;
  runtime::testing::TempProject project_;
  std::unique_ptr<ChatPage> page_;
  std::uint64_t calls_ = 0;
};

TEST_F(HttpsTurn, AStreamedTurnAndTheApplyOfItsProposalGoOverHttp2) {
  connect(TlsFront::kTrusted);
  auto [analysed, analysis] = analyse();
  ASSERT_TRUE(analysed) << analysis.dump();

  const std::uint64_t stream_call = calls_ + 1;
  auto [streamed, turn] = call("api_stream", {{"requestId", core::new_uuid_v4()},
                                              {"route", std::string(fixture::kChatStreamRoute)},
                                              {"body",
                                               {{"project_id", page_->project_id()},
                                                {"raw_intent", kHttpsMessage},
                                                {"confirmed_intent", analysis["body"]["confirmed_intent"]}}},
                                              {"onEvent", nullptr}});
  ASSERT_TRUE(streamed) << turn.dump();
  std::string relayed;
  std::size_t deltas = 0;
  for (const Json& message : page_->stream_messages(stream_call)) {
    if (message["event"] != "delta") continue;
    relayed += message["text"].get<std::string>();
    ++deltas;
  }
  EXPECT_GT(deltas, 1u) << "the answer arrived in pieces";
  EXPECT_EQ(relayed, turn["body"]["answer"]);
  ASSERT_TRUE(turn["body"]["desktop_proposal_id"].is_string()) << turn.dump();

  auto [prepared, plan] =
      call("prepare_mutation_plan",
           {{"requestId", core::new_uuid_v4()}, {"proposalId", turn["body"]["desktop_proposal_id"]}});
  ASSERT_TRUE(prepared) << plan.dump();
  auto [applied, reply] =
      call("apply_mutation_plan",
           {{"requestId", core::new_uuid_v4()}, {"planId", plan["planId"]}, {"onEvent", nullptr}});
  ASSERT_TRUE(applied) << reply.dump();
  EXPECT_EQ(reply["status"], "APPLIED");
  EXPECT_EQ(project_.read("app.py"), kHttpsApp + fixture::full_turn_added_line("app.py") + "\n");

  // Every request the service received came through the front end over HTTP/2: the turn's context
  // and analysis, the stream and the source reads beside it, the workflow, and the plan as the
  // proposal's check, Prepare and Apply asked for it.
  std::vector<std::string> received;
  for (const auto& request : service_.requests()) received.push_back(request.path);
  std::vector<std::string> served;
  for (const std::string& line : front_.served(TlsFront::kTrusted, received.size())) {
    const std::size_t space = line.find(' ');
    EXPECT_EQ(line.substr(0, space), "HTTP/2.0") << line;
    served.push_back(line.substr(space + 1, line.find(' ', space + 1) - space - 1));
  }
  std::ranges::sort(received);
  std::ranges::sort(served);
  EXPECT_EQ(served, received);
  EXPECT_EQ(std::ranges::count(served, std::string(fixture::kChatStreamRoute)), 1);
  EXPECT_GE(std::ranges::count(served, std::string(fixture::kModifyPlanRoute)), 2);
}

// A certificate the client must refuse stops the turn at its analysis: the user reads which origin
// failed and why, and no byte of the request reached the service.
TEST_F(HttpsTurn, ARefusedCertificateStopsTheTurnBeforeAnythingIsSent) {
  struct Case {
    TlsFront::Port port;
    api::TransportCause cause;
  };
  for (const Case& c : std::vector<Case>{{TlsFront::kExpired, api::TransportCause::CertificateExpired},
                                         {TlsFront::kUntrusted, api::TransportCause::CertificateUntrusted}}) {
    connect(c.port);
    const std::string origin = front_.origin(c.port);
    auto [ok, error] = analyse();
    ASSERT_FALSE(ok) << origin;
    EXPECT_EQ(error["code"], "NETWORK");
    EXPECT_EQ(error["message"], std::string(api::kNetworkNotSentMessage) + " · " + origin + ": " +
                                    std::string(api::transport_cause_text(c.cause)) + " · " +
                                    std::string(api::kMendInSetting));
    EXPECT_EQ(error["outcome"], "not_sent") << error.dump();
    EXPECT_EQ(page_->active_requests(), 0u);
  }
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace kovra::app::testing
