// A cleanup that runs when its scope ends, on every path out of it (returns, KOVRA_TRY, exceptions).
#pragma once
#include <utility>

namespace kovra::core {

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace kovra::core
