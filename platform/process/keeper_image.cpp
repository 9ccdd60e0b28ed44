#include "platform/process/keeper_image.hpp"

// KOVRA_RUN_KEEPER_IMAGE is the path of the built keeper program (platform/CMakeLists.txt); the
// assembler copies its bytes in, so this file is rebuilt whenever the program is.
#ifndef KOVRA_RUN_KEEPER_IMAGE
#error "KOVRA_RUN_KEEPER_IMAGE must name the built run keeper program"
#endif

asm(".pushsection .rodata.kovra_run_keeper, \"a\"\n"
    ".balign 64\n"
    ".globl kovra_run_keeper_begin\n"
    ".hidden kovra_run_keeper_begin\n"
    "kovra_run_keeper_begin:\n"
    ".incbin \"" KOVRA_RUN_KEEPER_IMAGE "\"\n"
    ".globl kovra_run_keeper_end\n"
    ".hidden kovra_run_keeper_end\n"
    "kovra_run_keeper_end:\n"
    ".popsection\n");

extern "C" const char kovra_run_keeper_begin[];
extern "C" const char kovra_run_keeper_end[];

namespace kovra::platform::process {

std::span<const char> run_keeper_image() { return {kovra_run_keeper_begin, kovra_run_keeper_end}; }

}  // namespace kovra::platform::process
