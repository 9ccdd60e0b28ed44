/*
 * Declares the greeting that greet.cpp defines and main.cpp prints.
 */
#pragma once
#include <string>

std::string greeting();
