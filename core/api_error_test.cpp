/*
 * Compares the compact JSON text of whole errors, which pins the member order and the nulls as
 * well as the values, first for empty status and body and then for filled ones.
 */
#include "core/api_error.hpp"

#include <gtest/gtest.h>

namespace kovra::core {
namespace {

TEST(ApiError, CancelledErrorJsonForm) {
  EXPECT_EQ(compact(serialize_api_error(cancelled_error())),
            R"({"status":null,"code":"CANCELLED","message":"ยกเลิกคำขอแล้ว; ไม่มี automatic retry",)"
            R"("outcome":"unknown","body":null})");
}

TEST(ApiError, GeneralConstructorLeavesStatusAndBodyNull) {
  const ApiError e = ApiError::create("INVALID_ROUTE", "API route ไม่อยู่ในขอบเขต", kOutcomeNotSent);
  EXPECT_FALSE(e.status.has_value());
  EXPECT_FALSE(e.body.has_value());
  EXPECT_EQ(compact(serialize_api_error(e)),
            R"({"status":null,"code":"INVALID_ROUTE","message":"API route ไม่อยู่ในขอบเขต","outcome":"not_sent","body":null})");
  EXPECT_EQ(unknown_outcome_error("NETWORK", "x").outcome, "unknown");
}

TEST(ApiError, StatusIsAnIntegerAndBodyKept) {
  ApiError e = ApiError::create("RATE_LIMITED", "HTTP 429 ...", kOutcomeResponseReceived);
  e.status = 429;
  // The keys go in as z, a and are expected back as a, z: the body has its keys sorted, while the
  // five outer members keep the order in which they were inserted.
  e.body = *parse_json(R"({"z":1,"a":{"retry_after_ms":1000}})");
  const OrderedJson j = serialize_api_error(e);
  EXPECT_TRUE(j["status"].is_number_integer());
  EXPECT_EQ(compact(j), R"({"status":429,"code":"RATE_LIMITED","message":"HTTP 429 ...",)"
                        R"("outcome":"response_received","body":{"a":{"retry_after_ms":1000},"z":1}})");
}

}  // namespace
}  // namespace kovra::core
