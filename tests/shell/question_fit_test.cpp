// The native questions on a screen of 1280 x 800, a virtual display of the test's own: Build's
// question for a Python project of 128 sources (the most a standard project holds), as the run
// pipeline writes it from the planned command, and the window's own question holding the same long
// text. Each dialog stays inside the screen with both its buttons in sight, keeps the whole text,
// and the focus (the button Enter presses) stays on its no button, as for a short question.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/runs/run_pipeline.hpp"
#include "platform/shell/question.hpp"
#include "runtime/files/testdata/temp_project.hpp"
#include "runtime/kinds/operation.hpp"
#include "runtime/kinds/standard_project.hpp"
#include "runtime/process/standard_native.hpp"
#include "runtime/process/standard_plans.hpp"
#include "tests/gtk_widgets.hpp"
#include "tests/shell/virtual_screen.hpp"

namespace kovra::platform::shell {
namespace {

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;
constexpr const char* kConsent = "รัน Python ในเครื่องนี้ด้วยคำสั่งด้านบน";

// Build's question for a project of 128 Python sources, each a few folders deep; nothing (with the
// failure reported) when a step of its planning refused.
std::optional<ConfirmDialog> build_question_for_128_sources(const runtime::testing::TempProject& folder) {
  for (int i = 0; i < 128; ++i) {
    char path[96];
    std::snprintf(path, sizeof path, "src/inventory_service/component_%03d/handlers_%03d.py", i, i);
    folder.write(path, "VALUE = 1\n");
  }
  const auto failed = [](const std::string& why) {
    ADD_FAILURE() << why;
    return std::nullopt;
  };
  auto project = runtime::open_project_root(folder.root().string());
  if (!project) return failed(project.error());
  auto catalogue = runtime::scan_project_space(*project);
  if (!catalogue) return failed(catalogue.error());
  auto facts = runtime::collect_standard_facts(*project);
  if (!facts) return failed(facts.error());
  auto standard = runtime::parse_project_file(catalogue->manifest, *facts);
  if (!standard || !*standard) return failed(standard ? "not a standard project" : standard.error());
  EXPECT_EQ((*standard)->sources.size(), 128u);
  auto operations = runtime::operations_from_value(
      core::Json::array({runtime::build_standard_operation(**standard, "build")}));
  if (!operations) return failed(operations.error());
  auto command = runtime::plan_standard_operation(*project, runtime::process::Action::Build, {}, std::nullopt,
                                                  (*operations)[0]);
  if (!command) return failed(command.error());
  return app::run_confirmation(*command, false, nullptr, kConsent);
}

// Runs the main loop until the dialog is drawn on the screen at its final size.
void settle(GtkWidget* dialog) {
  for (int round = 0; round < 2000 && !gtk_widget_get_mapped(dialog); ++round) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  for (int round = 0; round < 200; ++round) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(1000);
  }
}

struct Place {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Where `widget` lies on the screen.
Place on_screen(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int origin_x = 0, origin_y = 0, x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &origin_x, &origin_y);
  gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
  return {origin_x + x, origin_y + y, gtk_widget_get_allocated_width(widget),
          gtk_widget_get_allocated_height(widget)};
}

bool inside_screen(const Place& place) {
  return place.x >= 0 && place.y >= 0 && place.x + place.width <= kScreenWidth &&
         place.y + place.height <= kScreenHeight && place.width > 0 && place.height > 0;
}

// Checks what the user sees of `dialog`: all of it on the screen, the text whole, the buttons named
// `buttons` in sight, and the focus, which Enter presses, on the one named `focused`.
void expect_fits(GtkWidget* dialog, const std::string& text, const std::vector<std::string>& buttons,
                 const std::string& focused) {
  settle(dialog);
  const Place window = on_screen(dialog);
  EXPECT_LE(gtk_widget_get_allocated_height(dialog), kScreenHeight);
  EXPECT_LE(gtk_widget_get_allocated_width(dialog), kScreenWidth);
  EXPECT_TRUE(inside_screen(window)) << window.x << "," << window.y << " " << window.width << "x"
                                     << window.height;

  std::vector<GtkWidget*> widgets;
  tests::collect_widgets(dialog, widgets);
  bool whole_text = false;
  std::vector<std::string> seen;
  for (GtkWidget* widget : widgets) {
    if (GTK_IS_LABEL(widget) && text == gtk_label_get_text(GTK_LABEL(widget))) whole_text = true;
    if (!GTK_IS_BUTTON(widget) || !gtk_widget_get_visible(widget)) continue;
    const char* label = gtk_button_get_label(GTK_BUTTON(widget));
    if (label == nullptr) continue;
    const Place place = on_screen(widget);
    EXPECT_TRUE(inside_screen(place))
        << label << " at " << place.x << "," << place.y << " " << place.width << "x" << place.height;
    seen.emplace_back(label);
  }
  EXPECT_TRUE(whole_text) << "the text is not shown whole";
  EXPECT_EQ(seen, buttons);

  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
  ASSERT_NE(focus, nullptr);
  ASSERT_TRUE(GTK_IS_BUTTON(focus)) << G_OBJECT_TYPE_NAME(focus);
  EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(focus)), focused);
}

class QuestionFit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    screen_ = std::make_unique<tests::VirtualScreen>(kScreenWidth, kScreenHeight);
    ASSERT_FALSE(screen_->display().empty()) << screen_->output();
    ::setenv("DISPLAY", screen_->display().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() { screen_.reset(); }

  static std::unique_ptr<tests::VirtualScreen> screen_;
  runtime::testing::TempProject folder_;
};

std::unique_ptr<tests::VirtualScreen> QuestionFit::screen_;

TEST_F(QuestionFit, TheBuildQuestionFor128SourcesFitsWithItsButtonsInSight) {
  const std::optional<ConfirmDialog> planned = build_question_for_128_sources(folder_);
  ASSERT_TRUE(planned.has_value());
  const ConfirmDialog& question = *planned;
  ASSERT_NE(question.text.find("handlers_127.py"), std::string::npos) << question.text;
  GtkWidget* dialog = new_confirmation(question);
  gtk_widget_show(dialog);
  expect_fits(dialog, question.text, {"_No", "_Yes"}, "_No");
  gtk_widget_destroy(dialog);
}

TEST_F(QuestionFit, TheWindowsOwnQuestionWithALongTextFitsWithItsButtonsInSight) {
  const std::optional<ConfirmDialog> long_text = build_question_for_128_sources(folder_);
  ASSERT_TRUE(long_text.has_value());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kScreenWidth, kScreenHeight);
  gtk_widget_show(window);
  settle(window);
  bool answered = false;
  ask_question(GTK_WINDOW(window), {"Kovra", long_text->text, "Y · ออก", "N · อยู่ต่อ"},
               [&answered](bool) { answered = true; });
  GtkWidget* dialog = tests::shown_dialog();
  ASSERT_NE(dialog, nullptr);
  expect_fits(dialog, long_text->text, {"N · อยู่ต่อ", "Y · ออก"}, "N · อยู่ต่อ");
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  EXPECT_TRUE(answered);
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace kovra::platform::shell
