/*
 * Supplies the fixed greeting that main prints before echoing input.
 */
#include "greet.hpp"

std::string greeting() { return "hello from the fixture"; }
