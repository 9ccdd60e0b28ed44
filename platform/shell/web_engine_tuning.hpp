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

// Puts the settings into the environment; a value the user set already is kept.
void tune_web_engine();

}  // namespace kovra::platform::shell
