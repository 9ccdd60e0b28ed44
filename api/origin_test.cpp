/*
 * Runs validate_origin over tables of inputs in three groups: accepted, refused by the origin
 * rules, and not parsable. One test body serves them all, because the expected text of a row is
 * either the stored origin or the exact error message.
 */
#include "api/origin.hpp"

#include <gtest/gtest.h>

namespace kovra::api {
namespace {

// The messages are spelled out again because those in the implementation sit in an unnamed
// namespace; a change of wording has to be made in both places.
constexpr const char* kUnparsable = "Kovra URL ไม่ถูกต้อง";
constexpr const char* kRefused = "ใช้ HTTPS origin หรือ HTTP loopback โดยไม่มี path/key/query";

struct OriginCase {
  const char* input;
  const char* expected;  // the stored origin, or one of the two messages
};

class Origin : public ::testing::TestWithParam<OriginCase> {};

// A row that lands on the wrong side still fails: an accepted input that should be refused
// compares its origin with a message, and the other way round.
TEST_P(Origin, IsNormalizedOrRefusedWithItsMessage) {
  const auto& c = GetParam();
  auto got = validate_origin(c.input);
  if (got) {
    EXPECT_EQ(*got, c.expected) << c.input;
  } else {
    EXPECT_EQ(got.error().code, "INVALID_ORIGIN");
    EXPECT_EQ(got.error().outcome, "not_sent");
    // No request is made, so there is no HTTP status to carry.
    EXPECT_FALSE(got.error().status);
    EXPECT_EQ(got.error().message, c.expected) << c.input;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, Origin,
    ::testing::Values(OriginCase{"https://API.Kovra.Example/", "https://api.kovra.example"},
                    OriginCase{"HTTPS://api.kovra.example:443", "https://api.kovra.example"},
                    OriginCase{"https://api.kovra.example:8443/", "https://api.kovra.example:8443"},
                    OriginCase{"https://api.kovra.example:80", "https://api.kovra.example:80"},
                    OriginCase{"  https://api.kovra.example\t/ ", "https://api.kovra.example"},
                    OriginCase{"https:api.kovra.example", "https://api.kovra.example"},
                    OriginCase{"https://api.kovra.example/.", "https://api.kovra.example"},
                    OriginCase{"https://api.kovra.example/x/..", "https://api.kovra.example"},
                    OriginCase{"https://bücher.example", "https://xn--bcher-kva.example"},
                    OriginCase{"https://ＥＸＡＭＰＬＥ.com", "https://example.com"},
                    OriginCase{"https://ไทย.example", "https://xn--o3cw4h.example"},
                    OriginCase{"https://%61pi.example", "https://api.example"},
                    OriginCase{"http://localhost:8080", "http://localhost:8080"},
                    OriginCase{"http://LOCALHOST", "http://localhost"},
                    OriginCase{"http://localhost:80/", "http://localhost"},
                    OriginCase{"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
                    OriginCase{"http://0x7f.1", "http://127.0.0.1"},
                    OriginCase{"http://2130706433:9", "http://127.0.0.1:9"},
                    OriginCase{"http://[::1]:9000", "http://[::1]:9000"},
                    OriginCase{"http://[0:0:0:0:0:0:0:1]", "http://[::1]"},
                    OriginCase{"https://[2001:DB8::1]", "https://[2001:db8::1]"},
                    OriginCase{"https://@api.example", "https://api.example"},
                    OriginCase{"https://1.2.3.4", "https://1.2.3.4"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// These parse but break a rule. "localhost:8080" reads as the scheme "localhost", and a bare "?"
// or "#" counts as a query or fragment although it is empty.
INSTANTIATE_TEST_SUITE_P(
    Refused, Origin,
    ::testing::Values(
        OriginCase{"http://127.0.0.2", kRefused}, OriginCase{"http://192.168.1.10", kRefused},
        OriginCase{"http://api.kovra.example", kRefused}, OriginCase{"http://[::2]", kRefused},
        OriginCase{"ftp://localhost", kRefused}, OriginCase{"ws://localhost", kRefused},
        OriginCase{"file:///tmp", kRefused}, OriginCase{"localhost:8080", kRefused},
        OriginCase{"https://api.example/v1", kRefused}, OriginCase{"https://api.example/?", kRefused},
        OriginCase{"https://api.example?a=1", kRefused}, OriginCase{"https://api.example#", kRefused},
        OriginCase{"https://user@api.example", kRefused}, OriginCase{"https://:pw@api.example", kRefused},
        OriginCase{"https://user:pw@api.example/", kRefused}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// These fail in the parser: no scheme, no host, a port above 65535 or with letters, an IPv4 part
// above 255 or a fifth part, an IPv6 address left open or too short.
INSTANTIATE_TEST_SUITE_P(
    Unparsable, Origin,
    ::testing::Values(OriginCase{"api.kovra.example", kUnparsable}, OriginCase{"", kUnparsable},
                    OriginCase{"//api.example", kUnparsable}, OriginCase{"https://", kUnparsable},
                    OriginCase{"https://api.example:99999", kUnparsable},
                    OriginCase{"https://api.example:12a", kUnparsable},
                    OriginCase{"https://exa mple.com", kUnparsable}, OriginCase{"https://[::1", kUnparsable},
                    OriginCase{"https://[1:2:3]", kUnparsable}, OriginCase{"https://999.1.1.1", kUnparsable},
                    OriginCase{"https://1.2.3.4.5", kUnparsable}, OriginCase{"https://user@", kUnparsable},
                    OriginCase{"https://%zz.example%", kUnparsable}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace kovra::api
