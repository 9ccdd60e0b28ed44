// The native questions on a screen of 1280 x 800, a virtual display of the test's own: Build's
// question for a Python project of 128 sources (the most a standard project holds), as the run
// pipeline writes it from the planned command, and the window's own question holding the same long
// text. Each dialog stays inside the screen with both its buttons in sight, keeps the whole text,
// and the focus (the button Enter presses) stays on its no button, as for a short question. That
// button is drawn as the default, unlike the other, and Enter answers no. A text that goes on past
// what is in sight shows it (a scroll bar that stays in sight beside the text, a line under it saying
// more follows) until its end is scrolled into sight; a short text shows neither.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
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

// The colour of a button's face as the theme draws it: the mean of a strip inside its left edge,
// beside the label.
std::array<double, 3> face_colour(GtkWidget* button) {
  const int width = gtk_widget_get_allocated_width(button);
  const int height = gtk_widget_get_allocated_height(button);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(button, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  std::array<double, 3> sum{};
  int count = 0;
  for (int y = height / 3; y < 2 * height / 3; ++y) {
    for (int x = 4; x < 8 && x < width; ++x) {
      const unsigned char* pixel = data + y * stride + x * 4;  // B, G, R, A in memory
      for (int c = 0; c < 3; ++c) sum[c] += pixel[2 - c];
      ++count;
    }
  }
  cairo_surface_destroy(surface);
  for (double& c : sum) c /= std::max(count, 1);
  return sum;
}

// Presses and lets go of Enter on the dialog, as the keyboard would.
void press_enter(GtkWidget* dialog) {
  GdkDisplay* display = gtk_widget_get_display(dialog);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_Return, &keys, &count);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dialog)));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = GDK_KEY_Return;
    event->key.hardware_keycode = count > 0 ? keys[0].keycode : 0;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(keys);
}

// The widget of `dialog` for which `wanted` holds, or null.
template <typename Wanted>
GtkWidget* find_widget(GtkWidget* dialog, Wanted wanted) {
  std::vector<GtkWidget*> widgets;
  tests::collect_widgets(dialog, widgets);
  for (GtkWidget* widget : widgets) {
    if (wanted(widget)) return widget;
  }
  return nullptr;
}

GtkWidget* goes_on_line(GtkWidget* dialog) {
  return find_widget(dialog, [](GtkWidget* widget) {
    return GTK_IS_LABEL(widget) && kTextGoesOn == gtk_label_get_text(GTK_LABEL(widget));
  });
}

// Checks that the text of `dialog`, longer than its place, shows that it goes on: its scroll bar is
// in sight and stays so while nothing moves, the line under the text says more follows; once the end
// is scrolled into sight that line no longer shows, keeping its place.
void expect_shows_it_goes_on(GtkWidget* dialog) {
  GtkWidget* scroller = find_widget(dialog, [](GtkWidget* widget) { return GTK_IS_SCROLLED_WINDOW(widget); });
  ASSERT_NE(scroller, nullptr);
  GtkWidget* bar = gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(scroller));
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(gtk_widget_get_mapped(bar));
  const Place bar_place = on_screen(bar);
  EXPECT_TRUE(inside_screen(bar_place))
      << bar_place.x << "," << bar_place.y << " " << bar_place.width << "x" << bar_place.height;
  // Still there when the pointer has not moved for a while: GTK's overlay scroll bar fades out of
  // sight within about three seconds of that.
  const auto still = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
  while (std::chrono::steady_clock::now() < still) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2000);
  }
  EXPECT_EQ(gtk_widget_get_opacity(bar), 1.0) << "the scroll bar faded out of sight";

  GtkWidget* goes_on = goes_on_line(dialog);
  ASSERT_NE(goes_on, nullptr);
  EXPECT_TRUE(gtk_widget_get_mapped(goes_on));
  EXPECT_TRUE(inside_screen(on_screen(goes_on)));
  EXPECT_EQ(gtk_widget_get_opacity(goes_on), 1.0);
  const int height = gtk_widget_get_allocated_height(dialog);

  GtkAdjustment* vertical = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
  gtk_adjustment_set_value(vertical,
                           gtk_adjustment_get_upper(vertical) - gtk_adjustment_get_page_size(vertical));
  settle(dialog);
  EXPECT_EQ(gtk_widget_get_opacity(goes_on), 0.0);
  EXPECT_EQ(gtk_widget_get_allocated_height(dialog), height);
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

  // The button Enter presses is the dialog's default, with its focus ring shown, and it looks
  // unlike the other one.
  EXPECT_TRUE(gtk_widget_has_default(focus));
  EXPECT_TRUE(gtk_window_get_focus_visible(GTK_WINDOW(dialog)));
  const std::array<double, 3> default_face = face_colour(focus);
  for (GtkWidget* widget : widgets) {
    if (!GTK_IS_BUTTON(widget) || widget == focus || !gtk_widget_get_visible(widget) ||
        gtk_button_get_label(GTK_BUTTON(widget)) == nullptr) {
      continue;
    }
    const std::array<double, 3> other = face_colour(widget);
    double difference = 0;
    for (int c = 0; c < 3; ++c) difference += std::abs(default_face[c] - other[c]);
    EXPECT_GT(difference, 60.0) << gtk_button_get_label(GTK_BUTTON(widget)) << " looks like the default "
                                << focused;
  }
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
  gint response = GTK_RESPONSE_NONE;
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkDialog*, gint id, gpointer seen) { *static_cast<gint*>(seen) = id; }),
                   &response);
  gtk_widget_show(dialog);
  expect_fits(dialog, question.text, {"_No", "_Yes"}, "_No");
  expect_shows_it_goes_on(dialog);
  press_enter(dialog);
  EXPECT_EQ(response, GTK_RESPONSE_NO);
  gtk_widget_destroy(dialog);
}

TEST_F(QuestionFit, TheWindowsOwnQuestionWithALongTextFitsWithItsButtonsInSight) {
  const std::optional<ConfirmDialog> long_text = build_question_for_128_sources(folder_);
  ASSERT_TRUE(long_text.has_value());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kScreenWidth, kScreenHeight);
  gtk_widget_show(window);
  settle(window);
  std::optional<bool> answered;
  ask_question(GTK_WINDOW(window), {"Kovra", long_text->text, "Y · ออก", "N · อยู่ต่อ"},
               [&answered](bool yes) { answered = yes; });
  GtkWidget* dialog = tests::shown_dialog();
  ASSERT_NE(dialog, nullptr);
  expect_fits(dialog, long_text->text, {"N · อยู่ต่อ", "Y · ออก"}, "N · อยู่ต่อ");
  expect_shows_it_goes_on(dialog);
  press_enter(dialog);
  EXPECT_EQ(answered, std::optional<bool>(false));
  gtk_widget_destroy(window);
}

// The short questions of every day: the exit question and a notice. Their default is as visible,
// and nothing says a text goes on that does not.
TEST_F(QuestionFit, AShortQuestionAndANoticeShowTheirDefaultAndNoMore) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kScreenWidth, kScreenHeight);
  gtk_widget_show(window);
  settle(window);
  std::optional<bool> answered;
  const std::string text = "งานที่ยังไม่บันทึกจะหายไป";
  ask_question(GTK_WINDOW(window), {"ออกจากระบบไหม?", text, "Y · ออก", "N · อยู่ต่อ"},
               [&answered](bool yes) { answered = yes; });
  GtkWidget* question = tests::shown_dialog();
  ASSERT_NE(question, nullptr);
  expect_fits(question, text, {"N · อยู่ต่อ", "Y · ออก"}, "N · อยู่ต่อ");
  GtkWidget* goes_on = goes_on_line(question);
  EXPECT_TRUE(goes_on == nullptr || !gtk_widget_get_visible(goes_on));
  press_enter(question);
  EXPECT_EQ(answered, std::optional<bool>(false));

  show_notice(GTK_WINDOW(window), "Kovra", text);
  GtkWidget* notice = tests::shown_dialog();
  ASSERT_NE(notice, nullptr);
  settle(notice);
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(notice));
  ASSERT_TRUE(focus != nullptr && GTK_IS_BUTTON(focus));
  EXPECT_EQ(std::string(gtk_button_get_label(GTK_BUTTON(focus))), "ปิด");
  EXPECT_TRUE(gtk_widget_has_default(focus));
  EXPECT_TRUE(gtk_window_get_focus_visible(GTK_WINDOW(notice)));
  goes_on = goes_on_line(notice);
  EXPECT_TRUE(goes_on == nullptr || !gtk_widget_get_visible(goes_on));
  press_enter(notice);
  settle(window);
  EXPECT_EQ(tests::shown_dialog(), nullptr);
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace kovra::platform::shell
