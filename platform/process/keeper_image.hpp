// The run keeper program's bytes (keeper_program/), built with this tree and carried in the process
// layer, so that a program that links the layer can start its keeper without looking for a file.
#pragma once
#include <span>

namespace kovra::platform::process {

// The whole executable, as built.
std::span<const char> run_keeper_image();

}  // namespace kovra::platform::process
