// Settings of the script engine in the web view's web process, which reads them from its
// environment when it starts: they are put into the application's own environment, which the web
// process inherits, and so must be applied before any thread starts (before the window is made).
#pragma once

namespace kovra::platform::shell {

// How many runs a script function needs before the engine compiles it to machine code. The
// engine's own count is 500. Loading the editor runs thousands of its set-up functions up to a
// couple of thousand times each and then never again; compiled, their machine code and
// profiling data stay in the web process for as long as the page lives (~14 MiB once a document is
// open). At 2,000 runs that set-up stays interpreted, while the code that runs on every keystroke,
// tokenized line and layout passes the count within moments and is compiled as before.
inline constexpr const char* kJitThresholdVariable = "JSC_thresholdForJITAfterWarmUp";
inline constexpr const char* kJitThreshold = "2000";

// How many threads mark the script heap during a garbage collection. The engine's own count is
// one per core, up to eight. The page stops while the markers finish their last pass together,
// so that pause lasts as long as the marker that waits longest for a core. Beside a build, a test
// run or any other busy processes (the usual company of this window), twice as many as the 8
// cores, the page's pause for a full collection was 37–66 ms with eight markers and 8–23 ms with
// two, enough to hold a streamed message back past the next one's time; on a quiet machine two
// pause no longer than eight (4–13 ms against 6–21 ms). One marker paused the page longer.
inline constexpr const char* kGcMarkersVariable = "JSC_numberOfGCMarkers";
inline constexpr unsigned kGcMarkers = 2;

// Puts the settings into the environment; a value the user set already is kept.
void tune_web_engine();

}  // namespace kovra::platform::shell
