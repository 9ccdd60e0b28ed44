// The part of the run confirmation dialog that names what will run: the working folder and one line
// per program with its arguments, each argument quoted and escaped so that what the user reads is
// exactly the argument vector that will start (a space inside an argument, a control character or a
// combining mark is visible as such). Python executor runs are described by their own text.
#pragma once
#include <string>

#include "runtime/kinds/command.hpp"

namespace kovra::runtime::runs {

// Cannot fail.
std::string describe_operation(const process::RunCommand& command);

}  // namespace kovra::runtime::runs
