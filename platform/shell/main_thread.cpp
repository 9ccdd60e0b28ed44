/*
 * Ties work to the thread that owns GLib's default main context, by testing that ownership and by
 * queueing one-shot sources on it.
 */
#include "platform/shell/main_thread.hpp"

#include <glib.h>

#include <cstdio>

namespace kovra::platform::shell {

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

void run_on_main(std::function<void()> fn) {
  using Fn = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<Fn*>(data))();
        } catch (const std::exception& e) {
          g_critical("work on the main thread failed: %s", e.what());
        } catch (...) {
          g_critical("work on the main thread failed");
        }
        // Removing the source runs the destroy callback, which frees the heap copy of fn after its
        // single run.
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
}

}  // namespace kovra::platform::shell
