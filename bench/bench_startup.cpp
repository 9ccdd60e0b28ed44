// Start-up time and idle memory of the application beside the floor (startup_floor: a bare GTK
// window with one WebKit view showing a small static page), measured the same way for both:
//  - window: from the start of the process until its main window is mapped;
//  - painted: until the window shows content, anything but one colour filling it, that is the
//    page's first painted frame (read from the display, so no program needs a hook for it);
//  - PSS: the proportional set size of the program and every process it started (WebKit's web and
//    network processes, their sandbox), summed from /proc/<pid>/smaps_rollup once it has idled;
//    beside it their private dirty memory (heaps and every other page they wrote), which unlike PSS
//    does not move when other programs on the machine map the same libraries, and so compares runs
//    taken at different times;
//  - with one document open: the driven program (kovra-desktop-driven: the application with the
//    end-to-end hooks and open_document_driver.js) opens a project and one file, and its PSS is
//    compared with the idle application's.
// The runs alternate floor and application, each with a private home, and the medians are
// printed with their ratio to the floor.
//
// Needs a display: tests/wrappers/with-display.sh build/release/bench/bench_startup [runs]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/window_bench.hpp"
#include "tests/shell/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kovra::tests::ChildProcess;
using Home = kovra::bench::TempFolder;
using kovra::bench::kill_tree;
using kovra::bench::load_average;
using kovra::bench::median;
using kovra::bench::process_tree;

constexpr int kPaintedPixels = 200;              // more than a caret or a stray pixel
constexpr int kTolerance = 8;                    // per colour channel: rounding, not content
constexpr auto kIdle = std::chrono::seconds(8);  // settling time before memory is read
constexpr auto kLimit = std::chrono::seconds(90);

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- the display ----

std::optional<pid_t> window_pid(Display* display, Window window) {
  static const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<pid_t> pid;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                         &data) == Success &&
      data != nullptr && items == 1 && format == 32) {
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  return pid;
}

// The program's mapped main window (the largest viewable top-level window it owns), or None.
Window main_window_of(Display* display, pid_t pid) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  Window found = None;
  int best_area = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return None;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable)
      continue;
    if (window_pid(display, children[i]) != pid) continue;
    const int area = attributes.width * attributes.height;
    if (area > best_area) {
      best_area = area;
      found = children[i];
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// How many pixels of the window (every second one each way) stand out from its most common
// colour; -1 when it cannot be read. A window filled with one colour (GTK's own background, the web
// view's background before the page paints, an empty page) has none; the page's first content
// (text, borders, buttons) has hundreds.
int content_pixels(Display* display, Window window) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) == 0) return -1;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return -1;
  std::vector<unsigned long> pixels;
  std::map<unsigned long, int> counts;
  for (int y = 0; y < attributes.height; y += 2) {
    for (int x = 0; x < attributes.width; x += 2) {
      pixels.push_back(XGetPixel(image, x, y) & 0xffffff);
      ++counts[pixels.back()];
    }
  }
  XDestroyImage(image);
  const unsigned long common = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                                 return a.second < b.second;
                               })->first;
  auto channel = [](unsigned long pixel, int shift) { return static_cast<int>((pixel >> shift) & 0xff); };
  int standing_out = 0;
  for (unsigned long pixel : pixels) {
    for (int shift : {0, 8, 16}) {
      if (std::abs(channel(pixel, shift) - channel(common, shift)) > kTolerance) {
        ++standing_out;
        break;
      }
    }
  }
  return standing_out;
}

// ---- the processes ----

// A "Name: <kB> kB" field of a /proc file, in MiB; 0 when absent.
double field_mib(const fs::path& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + ":")) return std::stod(line.substr(name.size() + 1)) / 1024.0;
  }
  return 0;
}

std::string command_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

struct Memory {
  double pss_mib = 0;
  double dirty_mib = 0;
  double main_rss_mib = 0;
  std::map<std::string, double> pss_by_name;
};

Memory memory_of(pid_t root) {
  Memory memory;
  for (pid_t pid : process_tree(root)) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    const double pss = field_mib(proc / "smaps_rollup", "Pss");
    memory.pss_mib += pss;
    memory.dirty_mib += field_mib(proc / "smaps_rollup", "Private_Dirty");
    memory.pss_by_name[command_name(pid)] += pss;
  }
  memory.main_rss_mib = field_mib("/proc/" + std::to_string(root) + "/status", "VmRSS");
  return memory;
}

// ---- one run ----

struct Run {
  double window_ms = 0;
  double painted_ms = 0;
  Memory idle;
  std::optional<Memory> document;
  double editor_ms = 0;  // from the click on the file to the editor showing it
};

std::optional<Run> measure(Display* display, const std::string& program,
                           std::vector<std::pair<std::string, std::optional<std::string>>> env,
                           const std::string& document_state) {
  Home home;
  if (home.path().empty()) return std::nullopt;
  env.insert(env.end(), {{"HOME", home.path().string()},
                         {"XDG_DATA_HOME", (home.path() / "data").string()},
                         {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                         {"XDG_CACHE_HOME", (home.path() / "cache").string()}});
  const auto start = Clock::now();
  ChildProcess child({program}, kovra::tests::environment_with(env));
  if (!child.started()) return std::nullopt;
  Run run;
  Window window = None;
  while (window == None && Clock::now() - start < kLimit && child.running()) {
    window = main_window_of(display, child.pid());
    if (window == None) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (window == None) {
    std::fprintf(stderr, "%s: no window\n%s\n", program.c_str(), child.stderr_text().c_str());
    kill_tree(child);
    return std::nullopt;
  }
  run.window_ms = ms_since(start);
  while (content_pixels(display, window) < kPaintedPixels) {
    if (Clock::now() - start > kLimit || !child.running()) {
      std::fprintf(stderr, "%s: nothing painted\n%s\n", program.c_str(), child.stderr_text().c_str());
      kill_tree(child);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.painted_ms = ms_since(start);
  if (document_state.empty()) {
    std::this_thread::sleep_for(kIdle);
    run.idle = memory_of(child.pid());
  } else if (!child.wait_for_stderr("KOVRA-E2E state " + document_state, kLimit)) {
    std::fprintf(stderr, "%s: the document did not open\n%s\n", program.c_str(), child.stderr_text().c_str());
  } else {
    const std::string output = child.stderr_text();
    const std::string mark = "KOVRA-E2E editor shown ";
    if (auto at = output.find(mark); at != std::string::npos) {
      run.editor_ms = std::atof(output.c_str() + at + mark.size());
    }
    std::this_thread::sleep_for(kIdle);
    run.document = memory_of(child.pid());
  }
  if (child.stderr_text().find("KOVRA-E2E problem") != std::string::npos) {
    std::fprintf(stderr, "%s: the page reported a problem\n%s\n", program.c_str(),
                 child.stderr_text().c_str());
  }
  kill_tree(child);
  return run;
}

template <typename Pick>
double median_of(const std::vector<Run>& runs, Pick pick) {
  std::vector<double> values;
  for (const Run& run : runs) values.push_back(pick(run));
  return median(values);
}

void print_breakdown(const char* what, const Memory& memory) {
  std::printf("  %s:", what);
  for (const auto& [name, pss] : memory.pss_by_name) std::printf(" %s %.0f", name.c_str(), pss);
  std::printf(" (MiB PSS); main process RSS %.0f MiB\n", memory.main_rss_mib);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "bench_startup: no display (run it under tests/wrappers/with-display.sh)\n");
    return 1;
  }
  // A window may go away between being listed and being read (GTK's short-lived helpers).
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const fs::path here = fs::canonical("/proc/self/exe").parent_path();
  const std::string floor = (here / "startup_floor").string();
  const std::string app = (here.parent_path() / "app" / "kovra-desktop").string();
  const std::string driven = (here / "kovra-desktop-driven").string();
  for (const auto& program : {floor, app}) {
    if (!fs::exists(program)) {
      std::fprintf(stderr, "bench_startup: %s is not built\n", program.c_str());
      return 1;
    }
  }
  // A small project for the document run.
  Home project;
  fs::create_directories(project.path() / "src");
  std::ofstream(project.path() / "README.md") << "# Bench\n";
  std::ofstream(project.path() / "src" / "app.py") << "print(\"hello\")\n";

  std::printf("load average before (1 / 5 min): %s\n", load_average().c_str());
  std::vector<Run> floors, apps, documents;
  for (int round = 0; round < rounds; ++round) {
    // Either program goes first every other round: the first start after the other's end may
    // find its pages still being freed.
    std::optional<Run> f, a;
    if (round % 2 == 0) {
      f = measure(display, floor, {}, "");
      a = measure(display, app, {}, "");
    } else {
      a = measure(display, app, {}, "");
      f = measure(display, floor, {}, "");
    }
    if (f) floors.push_back(*f);
    if (a) apps.push_back(*a);
    if (f && a) {
      std::printf(
          "round %d: floor window %.0f ms painted %.0f ms PSS %.0f MiB | application window %.0f ms "
          "painted %.0f ms PSS %.0f MiB (private dirty %.0f MiB)\n",
          round, f->window_ms, f->painted_ms, f->idle.pss_mib, a->window_ms, a->painted_ms, a->idle.pss_mib,
          a->idle.dirty_mib);
    }
    std::fflush(stdout);
  }
  const int document_rounds = fs::exists(driven) ? std::max(1, rounds / 2) : 0;
  for (int round = 0; round < document_rounds; ++round) {
    auto d = measure(display, driven,
                     {{"KOVRA_E2E_DRIVER", (here / "open_document_driver.js").string()},
                      {"KOVRA_E2E_FOLDER", project.path().string()}},
                     "document-open");
    if (d && d->document) {
      documents.push_back(*d);
      std::printf(
          "document round %d: one document open %.0f MiB PSS (private dirty %.0f MiB), editor shown %.0f ms "
          "after the click\n",
          round, d->document->pss_mib, d->document->dirty_mib, d->editor_ms);
    }
    std::fflush(stdout);
  }
  XCloseDisplay(display);
  if (floors.empty() || apps.empty()) {
    std::fprintf(stderr, "bench_startup: no complete run\n");
    return 1;
  }

  const double floor_paint = median_of(floors, [](const Run& r) { return r.painted_ms; });
  const double app_paint = median_of(apps, [](const Run& r) { return r.painted_ms; });
  const double floor_window = median_of(floors, [](const Run& r) { return r.window_ms; });
  const double app_window = median_of(apps, [](const Run& r) { return r.window_ms; });
  const double floor_pss = median_of(floors, [](const Run& r) { return r.idle.pss_mib; });
  const double app_pss = median_of(apps, [](const Run& r) { return r.idle.pss_mib; });
  std::printf("\nmedians of %zu floor and %zu application runs, load average after: %s\n", floors.size(),
              apps.size(), load_average().c_str());
  std::printf("window shown:   floor %.0f ms, application %.0f ms (%.2fx)\n", floor_window, app_window,
              app_window / floor_window);
  std::printf("first painted:  floor %.0f ms, application %.0f ms (%.2fx, goal 1.10x)\n", floor_paint,
              app_paint, app_paint / floor_paint);
  std::printf("idle PSS:       floor %.0f MiB, application %.0f MiB (%+.0f MiB, goal +20 MiB)\n", floor_pss,
              app_pss, app_pss - floor_pss);
  print_breakdown("floor", floors.back().idle);
  print_breakdown("application", apps.back().idle);
  if (!documents.empty()) {
    const double open = median_of(documents, [](const Run& r) { return r.document->pss_mib; });
    const double open_dirty = median_of(documents, [](const Run& r) { return r.document->dirty_mib; });
    const double app_dirty = median_of(apps, [](const Run& r) { return r.idle.dirty_mib; });
    std::printf(
        "one document:   %.0f MiB PSS, %+.0f MiB over the idle application (goal +60 MiB); private dirty "
        "%.0f MiB, %+.0f MiB over the idle application's\n",
        open, open - app_pss, open_dirty, open_dirty - app_dirty);
    std::printf("editor shown:   %.0f ms after the click on the file\n",
                median_of(documents, [](const Run& r) { return r.editor_ms; }));
    print_breakdown("one document", *documents.back().document);
  }
  return 0;
}
