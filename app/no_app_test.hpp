// For tests that send calls through the dispatcher without a window: an application handle that
// exits nothing, emits nothing and answers every folder pick with no choice.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"

namespace kovra::app::testing {

struct NoApp final : AppHandle {
  void exit(int) override {}
  void emit(std::string_view, const core::Json&) override {}
  void hide_window() override {}
  std::optional<std::string> pick_folder(const std::string&, const core::CancellationToken&) override {
    return std::nullopt;
  }
};

}  // namespace kovra::app::testing
