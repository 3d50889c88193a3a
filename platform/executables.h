// Whether a file is a program that this computer runs, judged by its ELF
// header against that of the running program.
#pragma once

#include <string>

namespace wendmark::platform {

// Why the file open for reading at `fd` cannot be a program of the kind this
// process runs as, or empty when it can: "is empty", "is not a program (it
// has no ELF header)", "is a program for another kind of computer" (another
// word size, byte order or processor than this process's own executable), or
// "is not a program but an ELF file of another type" (neither an executable
// nor a position-independent one: an object file, a core file). Reads the
// first bytes at offset 0 whatever the file position. The whole file is not
// examined: a damaged program beyond its header passes.
std::string NativeProgramProblem(int fd);

}  // namespace wendmark::platform
