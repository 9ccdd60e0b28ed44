// What the runtime checks' tests share: the message of a refusal, after checking that it has the
// form every refusal of these checks has (INVALID_INPUT, "not_sent", no status, no body).
#pragma once
#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "core/api_error.hpp"

namespace kovra::app::testing {

// The refusal's message; empty when the check passed.
inline std::string not_sent_refusal(const std::expected<void, core::ApiError>& checked) {
  if (checked) return "";
  EXPECT_EQ(checked.error().code, "INVALID_INPUT");
  EXPECT_EQ(checked.error().outcome, "not_sent");
  EXPECT_FALSE(checked.error().status.has_value());
  EXPECT_FALSE(checked.error().body.has_value());
  return checked.error().message;
}

}  // namespace kovra::app::testing
