// The run's reading of the helper's reports: a tunnel grant opens one tunnel, only while it is fresh
// and has not lapsed, and a tunnel is told every grant of its target still open, never one alone.
#include "runtime/web/helper_reports.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace kovra::runtime::web {
namespace {

using Open = std::vector<std::uint32_t>;

// The helper's standard error as the run reads it: lines written to a pipe whose read end the
// reports hold.
struct HelperPipe {
  explicit HelperPipe(std::chrono::milliseconds grant_lifetime = kTunnelGrantLifetime)
      : reports(grant_lifetime) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2";
    }
    writer.reset(ends[1]);
    reports.attach(core::UniqueFd{ends[0]});
  }
  void write_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    ASSERT_EQ(::write(writer.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  core::UniqueFd writer;
  HelperReports reports;
};

TEST(HelperReports, AGrantOpensOneTunnelWhileItIsFresh) {
  HelperPipe pipe(std::chrono::milliseconds(300));
  HelperReports& reports = pipe.reports;
  pipe.write_lines({tunnel_grant_line({"a.example", 443, 3}), tunnel_grant_line({"a.example", 443, 5}),
                    tunnel_grant_line({"b.example", 443, 6})});
  EXPECT_EQ(reports.take_grant("a.example", 443), (Open{3, 5}));
  EXPECT_EQ(reports.take_grant("a.example", 8443), Open{});
  EXPECT_EQ(reports.take_grant("a.example", 443), (Open{3, 5}));
  EXPECT_EQ(reports.take_grant("a.example", 443), Open{});  // two grants, two tunnels
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(reports.take_grant("b.example", 443), Open{});  // not used in time
}

// A request that went out on a connection already open lets its grant lapse: the grant opens no
// tunnel for a later connection to the same target, which takes the next grant instead, and is no
// longer among the grants a tunnel may carry. A lapse line is neither a grant nor an audit line; one
// for a grant never written changes nothing.
TEST(HelperReports, ALapsedGrantOpensNoTunnel) {
  HelperPipe pipe;
  HelperReports& reports = pipe.reports;
  pipe.write_lines({tunnel_grant_line({"a.example", 443, 1}), tunnel_grant_line({"a.example", 443, 2}),
                    tunnel_grant_line({"a.example", 443, 3}), tunnel_grant_line({"b.example", 443, 4}),
                    tunnel_lapse_line(2), tunnel_lapse_line(4), tunnel_lapse_line(9)});
  EXPECT_EQ(reports.take_grant("a.example", 443), (Open{1, 3}));
  EXPECT_EQ(reports.take_grant("a.example", 443), (Open{1, 3}));
  EXPECT_EQ(reports.take_grant("a.example", 443), Open{});
  EXPECT_EQ(reports.take_grant("b.example", 443), Open{});
  pipe.write_lines(
      {tunnel_lapse_line(1), R"({"action":"Fetch","reason":"ALLOWED","stage":"WEB_GATEWAY_AUDIT"})"});
  pipe.writer.reset();
  EXPECT_EQ(reports.read_to_end().text,
            std::string(R"({"action":"Fetch","reason":"ALLOWED","stage":"WEB_GATEWAY_AUDIT"})") + "\n");
}

// Which waiting request a new connection carries is the browser's choice: the page's request went out
// on the first tunnel, a fetch went out on that same connection a moment before its lapse line was
// read, and an image waits for a connection of its own. The next tunnel may carry the fetch or the
// image, and is told both; once the fetch's lapse is read, a later tunnel (perhaps one the browser
// leaves idle) may carry only the image. A used grant stays among them until its request lapses.
TEST(HelperReports, ATunnelIsToldEveryGrantItMayCarry) {
  HelperPipe pipe;
  HelperReports& reports = pipe.reports;
  pipe.write_lines({tunnel_grant_line({"a.example", 443, 1})});
  EXPECT_EQ(reports.take_grant("a.example", 443), Open{1});
  pipe.write_lines({tunnel_lapse_line(1), tunnel_grant_line({"a.example", 443, 2}),
                    tunnel_grant_line({"a.example", 443, 3})});
  EXPECT_EQ(reports.take_grant("a.example", 443), (Open{2, 3}));
  pipe.write_lines({tunnel_lapse_line(2)});
  EXPECT_EQ(reports.take_grant("a.example", 443), Open{3});
  EXPECT_EQ(reports.take_grant("a.example", 443), Open{});
}

// A lapse line names its request as a grant line does; any other line lets nothing lapse.
TEST(HelperReports, OnlyALineThatNamesItsRequestLetsAGrantLapse) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {tunnel_lapse_line(1), 1},
      {tunnel_lapse_line(128), 128},
      {R"({"lapse":0,"stage":"WEB_GATEWAY_TARGET"})", std::nullopt},
      {R"({"lapse":129,"stage":"WEB_GATEWAY_TARGET"})", std::nullopt},
      {R"({"lapse":"7","stage":"WEB_GATEWAY_TARGET"})", std::nullopt},
      {R"({"lapse":7.0,"stage":"WEB_GATEWAY_TARGET"})", std::nullopt},
      {R"({"lapse":7,"stage":"WEB_GATEWAY_AUDIT"})", std::nullopt},
      {R"({"lapse":7})", std::nullopt},
      {tunnel_grant_line({"a.example", 443, 7}), std::nullopt},
  };
  for (const auto& [line, number] : cases) EXPECT_EQ(read_tunnel_lapse(line), number) << line;
  EXPECT_EQ(tunnel_lapse_line(9), R"({"lapse":9,"stage":"WEB_GATEWAY_TARGET"})");
}

// A grant line names its request by a number from 1 to 128; any other line is no grant.
TEST(HelperReports, OnlyALineThatNamesItsRequestIsAGrant) {
  const std::string stage = R"("stage":"WEB_GATEWAY_TARGET")";
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {tunnel_grant_line({"a.example", 443, 1}), 1},
      {tunnel_grant_line({"a.example", 443, 128}), 128},
      {R"({"grant":7,"host":"a.example","port":443,)" + stage + "}", 7},
      {R"({"host":"a.example","port":443,)" + stage + "}", std::nullopt},
      {R"({"grant":0,"host":"a.example","port":443,)" + stage + "}", std::nullopt},
      {R"({"grant":129,"host":"a.example","port":443,)" + stage + "}", std::nullopt},
      {R"({"grant":"7","host":"a.example","port":443,)" + stage + "}", std::nullopt},
      {R"({"grant":7.0,"host":"a.example","port":443,)" + stage + "}", std::nullopt},
      {R"({"grant":-7,"host":"a.example","port":443,)" + stage + "}", std::nullopt},
      {R"({"grant":7,"host":"a.example","port":0,)" + stage + "}", std::nullopt},
      {R"({"grant":7,"host":"","port":443,)" + stage + "}", std::nullopt},
      {R"({"grant":7,"host":"a.example","port":443,"stage":"WEB_GATEWAY_AUDIT"})", std::nullopt},
  };
  for (const auto& [line, number] : cases) {
    SCOPED_TRACE(line);
    const auto grant = read_tunnel_grant(line);
    ASSERT_EQ(grant.has_value(), number.has_value());
    if (!grant) continue;
    EXPECT_EQ(grant->number, *number);
    EXPECT_EQ(grant->host, "a.example");
    EXPECT_EQ(grant->port, 443);
  }
  EXPECT_EQ(tunnel_grant_line({"[::1]", 8443, 9}),
            R"({"grant":9,"host":"[::1]","port":8443,"stage":"WEB_GATEWAY_TARGET"})");
}

}  // namespace
}  // namespace kovra::runtime::web
