/*
 * Checks parse_url, serialize_url and effective_port against fixed addresses. The first test is a
 * table: a row's base is parsed first when it has one, the input is resolved against it, and the
 * result is compared as text after serialize_url. The second test looks at the port on its own and
 * at writing an address without its fragment.
 */
#include "api/url.hpp"

#include <gtest/gtest.h>

namespace kovra::api {
namespace {

struct Case {
  const char* input;
  const char* base;      // nullptr: none
  const char* expected;  // the serialized address, or nullptr when it does not parse
};

TEST(Url, ReadsAndResolvesAddressesAsABrowserDoes) {
  const Case cases[] = {
      {"HTTP://LOCALHOST:3000", nullptr, "http://localhost:3000/"},
      {"http://127.0.0.1:80/a/./b/../c?x=1#top", nullptr, "http://127.0.0.1/a/c?x=1#top"},
      {"http://[0:0:0:0:0:0:0:1]:8080", nullptr, "http://[::1]:8080/"},
      {"http://u:p@localhost/", nullptr, "http://u:p@localhost/"},
      {"http://localhost/a b\"<>", nullptr, "http://localhost/a%20b%22%3C%3E"},
      {"http://localhost/ไทย", nullptr, "http://localhost/%E0%B9%84%E0%B8%97%E0%B8%A2"},
      {"http://localhost:99999/", nullptr, nullptr},
      {"http://", nullptr, nullptr},
      {"/x", nullptr, nullptr},
      {"data:image/png;base64,AAA", nullptr, "data:image/png;base64,AAA"},
      {"style.css#x", "http://127.0.0.1:5173/app/", "http://127.0.0.1:5173/app/style.css#x"},
      {"../up.js", "http://127.0.0.1:5173/app/page", "http://127.0.0.1:5173/up.js"},
      {"/root.js?v=2", "http://127.0.0.1:5173/app/", "http://127.0.0.1:5173/root.js?v=2"},
      {"//other:9/x", "http://127.0.0.1:5173/", "http://other:9/x"},
      {"?q", "http://127.0.0.1/a/b?old", "http://127.0.0.1/a/b?q"},
      {"#f", "http://127.0.0.1/a?k", "http://127.0.0.1/a?k#f"},
      {"", "http://127.0.0.1/a?k#old", "http://127.0.0.1/a?k"},
      {"http:rel.js", "http://127.0.0.1/dir/", "http://127.0.0.1/dir/rel.js"},
      {"\\\\evil.example\\x", "http://127.0.0.1/", "http://evil.example/x"},
  };
  for (const Case& c : cases) {
    // Adds the input to a failure message, since the assertions below are shared by the whole
    // table.
    SCOPED_TRACE(c.input);
    std::optional<Url> base;
    if (c.base) base = parse_url(c.base);
    // The pointer refers to the local `base`, which lives until the end of this row.
    auto url = parse_url(c.input, base ? &*base : nullptr);
    if (c.expected == nullptr) {
      EXPECT_FALSE(url.has_value());
    } else {
      // A failed ASSERT leaves the whole test, so the dereference below is not reached and later
      // rows do not run.
      ASSERT_TRUE(url.has_value());
      EXPECT_EQ(serialize_url(*url), c.expected);
    }
  }
}

TEST(Url, KnowsTheDefaultPortOfItsScheme) {
  EXPECT_EQ(effective_port(*parse_url("http://localhost")), 80);
  EXPECT_EQ(effective_port(*parse_url("https://localhost")), 443);
  EXPECT_EQ(effective_port(*parse_url("https://localhost:8443")), 8443);
  // Naming port 443 on https leaves `port` empty, just as if it had not been given.
  EXPECT_FALSE(parse_url("https://localhost:443")->port.has_value());
  EXPECT_EQ(serialize_url(*parse_url("http://localhost/a#f"), true), "http://localhost/a");
}

}  // namespace
}  // namespace kovra::api
