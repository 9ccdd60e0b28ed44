// The fixed executor program of the private Python environment.
//
// Every Python command of a project with a "requirements.txt" runs this one program, handed to an
// interpreter after "-c". It is the only code that creates, fills and seals
// "target/kovra-python-venv", and it verifies the sealed environment against the receipt before it
// builds, tests or runs the project's code there. Its command line is the mode ("install", "seal",
// "build", "test" or "run"), the project root, the project binding, the granted requirements hash
// and the mode's own arguments; it refuses to act when "requirements.txt" is no longer the granted
// file. An error ends it with "Kovra Python environment: " and an upper-case code on standard
// error and exit status 1.
//
// The package installer reaches the public package index at "https://pypi.org/simple" and installs
// wheels only (no build step of a downloaded source archive runs). It is not started at all for a
// requirements file that names no package. When it fails because the index could not be reached
// (no name server, no route, refused, timed out, a certificate or proxy failure), a line after its
// output names the index and the cause in Thai, and so ends the install's failure message.
#pragma once
#include <string>
#include <string_view>

namespace kovra::runtime {

// The executor's Python source (ASCII).
std::string_view executor_source();

// The text placed after "-c": "SOURCE=" and the source as one JSON string literal, a line break and
// "exec(compile(SOURCE, '<kovra-python-runtime>', 'exec'))". The program reads its own source from
// SOURCE to start its seal step in the new environment's interpreter. Commands are recognised as
// executor commands by equality with exactly this text.
std::string build_executor_program();

}  // namespace kovra::runtime
