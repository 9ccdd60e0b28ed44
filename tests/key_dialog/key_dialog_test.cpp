// The key prompt on a real GTK display: the typed key comes back, cancel and closing give nothing,
// no window is reported, and a fired token closes the dialog.
#include "platform/secrets/key_dialog.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/gtk_widgets.hpp"

namespace kovra::platform::secrets {
namespace {

using Answer = std::expected<std::optional<core::SecretString>, KeyDialogFailure>;

std::vector<GtkWidget*> content_of(GtkWidget* dialog) {
  std::vector<GtkWidget*> found;
  tests::collect_widgets(gtk_dialog_get_content_area(GTK_DIALOG(dialog)), found);
  return found;
}

GtkEntry* entry_of(GtkWidget* dialog) {
  for (GtkWidget* widget : content_of(dialog))
    if (GTK_IS_ENTRY(widget)) return GTK_ENTRY(widget);
  return nullptr;
}

// The labels of the dialog's content and the widget each one names (null when none).
std::vector<std::pair<std::string, GtkWidget*>> labels_of(GtkWidget* dialog) {
  std::vector<std::pair<std::string, GtkWidget*>> labels;
  for (GtkWidget* widget : content_of(dialog)) {
    if (GTK_IS_LABEL(widget))
      labels.emplace_back(gtk_label_get_text(GTK_LABEL(widget)),
                          gtk_label_get_mnemonic_widget(GTK_LABEL(widget)));
  }
  return labels;
}

// Runs the main loop on this thread until the task's answer is there; `act` runs once when a dialog
// is open.
Answer ask_while_looping(const std::function<void(GtkWidget*)>& act, core::CancellationToken token = {}) {
  KeyDialogText text{"Kovra Desktop · ตั้ง API key", "https://a.example · Kovra API\nใส่ API key ในช่อง Password",
                     "Kovra Desktop API key", "Password"};
  auto answer = std::async(std::launch::async, [text, token] {
    Answer got = ask_for_key(text, token);
    g_main_context_wakeup(nullptr);
    return got;
  });
  bool acted = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    g_main_context_iteration(nullptr, FALSE);
    if (!acted) {
      if (GtkWidget* dialog = tests::shown_dialog()) {
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Kovra Desktop · ตั้ง API key");
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
        GtkEntry* entry = entry_of(dialog);
        EXPECT_NE(entry, nullptr);
        if (entry != nullptr) {
          EXPECT_FALSE(gtk_entry_get_visibility(entry));
        }
        acted = true;
        act(dialog);
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no answer from the dialog";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Answer got = answer.get();
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);  // let closing finish
  return got;
}

class KeyDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
  void SetUp() override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(window_);
  }
  void TearDown() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }
  GtkWidget* window_ = nullptr;
};

TEST_F(KeyDialog, ReturnsTheTypedKey) {
  Answer got = ask_while_looping([](GtkWidget* dialog) {
    gtk_entry_set_text(entry_of(dialog), "typed-key-0123");
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  });
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->expose(), "typed-key-0123");
  EXPECT_EQ(tests::shown_dialog(), nullptr);
}

// The message sends the user to the field named "Password": that is the label of the field that
// takes the key, while the fixed user name stands in a row of its own that names no field.
TEST_F(KeyDialog, TheFieldTheMessageNamesIsTheOneThatTakesTheKey) {
  Answer got = ask_while_looping([](GtkWidget* dialog) {
    GtkWidget* entry = GTK_WIDGET(entry_of(dialog));
    std::vector<std::string> naming_the_entry;
    bool user_shown = false;
    for (const auto& [text, named] : labels_of(dialog)) {
      if (named == entry) naming_the_entry.push_back(text);
      if (text == "Kovra Desktop API key") user_shown = named == nullptr;
    }
    EXPECT_EQ(naming_the_entry, std::vector<std::string>{"Password"});
    EXPECT_TRUE(user_shown);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  });
  ASSERT_TRUE(got.has_value());
}

TEST_F(KeyDialog, CancelAndCloseGiveNothing) {
  for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
    Answer got = ask_while_looping([response](GtkWidget* dialog) {
      gtk_entry_set_text(entry_of(dialog), "typed-but-cancelled");
      gtk_dialog_response(GTK_DIALOG(dialog), response);
    });
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
    EXPECT_EQ(tests::shown_dialog(), nullptr);
  }
}

TEST_F(KeyDialog, FiredTokenClosesTheDialog) {
  core::CancellationToken token;
  Answer got = ask_while_looping([token](GtkWidget*) { token.cancel(); }, token);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), KeyDialogFailure::kLost);
  EXPECT_EQ(tests::shown_dialog(), nullptr);
}

TEST_F(KeyDialog, NoWindowIsReported) {
  gtk_widget_destroy(window_);
  window_ = nullptr;
  KeyDialogText text{"caption", "message", "user", "field"};
  auto answer = std::async(std::launch::async, [&text] {
    Answer got = ask_for_key(text, core::CancellationToken());
    g_main_context_wakeup(nullptr);
    return got;
  });
  while (answer.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    g_main_context_iteration(nullptr, FALSE);
  }
  Answer got = answer.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), KeyDialogFailure::kNoWindow);
}

}  // namespace
}  // namespace kovra::platform::secrets
