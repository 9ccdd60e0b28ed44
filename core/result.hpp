// Failures are values: functions return std::expected<T, E>. KOVRA_TRY unwraps a value or returns
// its error from the enclosing function (GNU statement expression, available in g++ and clang).
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#define KOVRA_TRY(expr)                                      \
  ({                                                         \
    auto&& kovra_try_result_ = (expr);                       \
    if (!kovra_try_result_)                                  \
      return std::unexpected(std::move(kovra_try_result_).error()); \
    std::move(kovra_try_result_).value();                    \
  })

// For std::expected<void, E>.
#define KOVRA_TRY_VOID(expr)                                 \
  do {                                                       \
    auto&& kovra_try_result_ = (expr);                       \
    if (!kovra_try_result_)                                  \
      return std::unexpected(std::move(kovra_try_result_).error()); \
  } while (0)

namespace kovra::core {

// The failure of a function whose error is a message text (the project, runtime, evidence and output
// commands fail with the Thai text alone).
inline std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

}  // namespace kovra::core
