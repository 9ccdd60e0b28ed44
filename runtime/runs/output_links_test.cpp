/*
 * Feeds made-up program output to `find_http_url` and compares the links it keeps, then checks how
 * one link is accepted and moved onto a listener. The table test goes through `found_in`, which
 * starts from an empty `OutputLinkState` and returns what `reported` reads back. The test with
 * huge input looks at the line buffers as well, since those must stay bounded even when no link is
 * found. The binding tests take their links from `loopback_http_url`, so a link refused there
 * would have nothing to dereference. Removal of older observations is tested on plain JSON lists,
 * apart from the link state.
 */
#include "runtime/runs/output_links.hpp"

#include <gtest/gtest.h>

#include "runtime/runs/answering_server_test.hpp"

namespace kovra::runtime::runs {
namespace {

using core::Json;
using platform::process::Endpoint;
using Texts = std::vector<std::string>;
using testing::v4;
using testing::v6_loopback;

Texts reported(OutputLinkState& state) {
  Texts out;
  for (const api::Url& url : (*state.lock())->reported) out.push_back(api::serialize_url(url));
  return out;
}

// A new state per call keeps unfinished lines and links of one case out of the next. The chunks go
// in one by one and in order, so a case can split a line or switch streams halfway.
Texts found_in(const std::vector<std::pair<std::string, std::string>>& chunks) {
  OutputLinkState state;
  for (const auto& [stream, chunk] : chunks) find_http_url(state, stream, chunk);
  return reported(state);
}

TEST(OutputLinks, FindsTheLoopbackLinksOfCompleteLines) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> chunks;
    Texts expected;
  };
  std::string nine;
  // Ports 1 to 9 give nine distinct links. The case using them puts port 1 in front once more; the
  // repeat takes no place, so ports 1 to 8 fill the list and port 9 is left out.
  for (int port = 1; port <= 9; ++port) nine += "http://localhost:" + std::to_string(port) + " ";
  const Case cases[] = {
      {"a dev server line", {{"stdout", "  Local: http://localhost:5173/\n"}}, {"http://localhost:5173/"}},
      {"no line feed yet", {{"stdout", "Local: http://localhost:5173/"}}, {}},
      {"the line feed later",
       {{"stdout", "Local: http://local"}, {"stdout", "host:5173/\n"}},
       {"http://localhost:5173/"}},
      {"streams keep their own lines", {{"stdout", "http://localhost:1"}, {"stderr", "x\n"}}, {}},
      {"trailing punctuation",
       {{"stdout", "see http://127.0.0.1:8000. or (http://localhost:3000/a,b);\n"}},
       {"http://127.0.0.1:8000/", "http://localhost:3000/a,b"}},
      {"quotes and brackets end a link",
       {{"stderr", "\"http://[::1]:8080\"<http://0.0.0.0:8080>`\n"}},
       {"http://[::1]:8080/", "http://0.0.0.0:8080/"}},
      {"only the lower-case schemes are looked for", {{"stdout", "HTTP://LOCALHOST:3000\n"}}, {}},
      {"http before https",
       {{"stdout", "https://localhost:1 http://localhost:2\n"}},
       {"http://localhost:2/", "https://localhost:1/"}},
      {"not loopback",
       {{"stdout", "http://192.168.1.2:80 http://example.com http://u@localhost:1 http://localhost:0\n"}},
       {}},
      {"127 range", {{"stdout", "http://127.1.2.3:8080\n"}}, {"http://127.1.2.3:8080/"}},
      {"a domain under 127", {{"stdout", "http://127.example:8080\n"}}, {}},
      {"the ninth link is dropped, a repeat is one",
       {{"stdout", "http://localhost:1/ " + nine + "\n"}},
       {"http://localhost:1/", "http://localhost:2/", "http://localhost:3/", "http://localhost:4/",
        "http://localhost:5/", "http://localhost:6/", "http://localhost:7/", "http://localhost:8/"}},
      {"an over-long line is dropped, its rest read alone",
       {{"stdout", std::string(8'190, 'x')}, {"stdout", "http://localhost:1 \nhttp://localhost:2\n"}},
       {"http://localhost:2/"}},
      {"non-UTF-8 around a link",
       {{"stdout", "\xff\xfehttp://localhost:7\xc2\x85tail\n"}},
       {"http://localhost:7/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found_in(c.chunks), c.expected);
  }
}

TEST(OutputLinks, HostileOutputKeepsTheLimits) {
  // Huge lines, endless links, control bytes: at most 8 links, no buffer past 8 KiB.
  OutputLinkState state;
  std::string flood;
  // With 5,000 rounds the remainder never wraps, so ports 1 to 5,000 are all different and repeats
  // cannot be what keeps the list short. It all forms one line, far above 8,192 bytes.
  for (int i = 0; i < 5'000; ++i) flood += "http://localhost:" + std::to_string(1 + i % 60'000) + "/\x01";
  find_http_url(state, "stdout", flood + "\n");
  // No line feed follows, so this stays an unfinished line and tests the bound on the buffer
  // itself.
  find_http_url(state, "stdout", std::string(100'000, '\0'));
  // The line is 9,007 bytes long and is ended by its line feed, which is why the buffer of the
  // other streams must be empty afterwards.
  find_http_url(state, "stderr", "http://" + std::string(9'000, '[') + "\n");
  auto held = state.lock();
  EXPECT_LE((*held)->reported.size(), kMaxReportedUrls);
  EXPECT_LE((*held)->stdout_line.size(), kMaxOutputLineBytes);
  EXPECT_TRUE((*held)->other_line.empty());
}

TEST(OutputLinks, AcceptsOnlyLoopbackLinks) {
  // The parser takes upper-case schemes and hosts, although the search through output looks for
  // lower-case schemes only.
  EXPECT_EQ(api::serialize_url(*loopback_http_url("HTTP://LOCALHOST:3000")), "http://localhost:3000/");
  // The last address has no port, so the default of https counts as its port.
  for (const char* accepted :
       {"http://0.0.0.0:8080", "http://127.1.2.3:8080", "http://[::1]:8080", "https://[::]"})
    EXPECT_TRUE(loopback_http_url(accepted)) << accepted;
  // One reason each: a private address, another name, a user name with password, port 0, another
  // scheme, no http scheme, and an IPv6 address other than `::1` and `::`.
  for (const char* refused : {"http://10.0.0.1/", "http://kovra.example/", "http://a:b@localhost/",
                              "http://localhost:0/", "ftp://localhost/", "localhost:80", "http://[::2]/"})
    EXPECT_FALSE(loopback_http_url(refused)) << refused;
}

TEST(OutputLinks, BindsALinkToTheListenerItFits) {
  const std::vector<Endpoint> wildcard = {v4(0, 0, 0, 0, 3000)};
  EXPECT_FALSE(bind_url_to_listener(*loopback_http_url("http://127.0.0.1:3000/"), wildcard));
  EXPECT_EQ(bind_url_to_listener(*loopback_http_url("http://localhost:3000/"), wildcard)->url,
            "http://0.0.0.0:3000/");
  EXPECT_EQ(bind_url_to_listener(*loopback_http_url("http://0.0.0.0:3000/"), {v4(127, 0, 0, 1, 3000)})->url,
            "http://127.0.0.1:3000/");
  // The first listener has port 4000 and is passed over, so the second one is chosen. Path, query
  // and fragment must survive the change of host.
  const auto bound = bind_url_to_listener(*loopback_http_url("http://localhost:3000/app?x=1#top"),
                                          {v4(127, 0, 0, 1, 4000), v6_loopback(3000)});
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->url, "http://[::1]:3000/app?x=1#top");
  EXPECT_EQ(bound->listener, v6_loopback(3000));
  EXPECT_FALSE(bind_url_to_listener(*loopback_http_url("http://[::1]:3000/"), {v4(127, 0, 0, 1, 3000)}));
  EXPECT_EQ(bind_url_to_listener(*loopback_http_url("http://[::]:3000/"), {v6_loopback(3000)})->url,
            "http://[::1]:3000/");
}

TEST(OutputLinks, DropsOlderObservationsOfTheSameRequest) {
  std::vector<Json> list = {Json{{"url", "a"}, {"method", "GET"}}, Json{{"url", "a"}, {"method", "HEAD"}},
                            Json{{"url", "b"}}, Json{{"url", "a"}, {"method", "GET"}, {"status", 1}}};
  // The first and last elements go, the last one in spite of its extra `status`. The HEAD entry
  // differs in method, and the entry for `b` has no method at all, so both stay in order.
  remove_same_request_text(list, "a", "GET");
  EXPECT_EQ(list, (std::vector<Json>{Json{{"url", "a"}, {"method", "HEAD"}}, Json{{"url", "b"}}}));
}

}  // namespace
}  // namespace kovra::runtime::runs
