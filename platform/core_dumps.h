// Keeping a process that holds passwords out of core dumps.
#pragma once

#include <string>

namespace wendmark::platform {

// Makes sure that no core dump of this process is ever written, whatever core
// dump limit the user set before the start: a dump would hold every password
// in memory in clear (the fields, their copies, the key). Call it first thing
// in main, before any secret is read; it lasts for the life of the process.
//
// The core dump limit is set to 1 byte, soft and hard, where that stops every
// dump: below the smallest core file, and the kernel's own sign to skip a dump
// that a core pattern would hand to a program, whose dumps ignore the limit
// otherwise. The process stays dumpable, so the user's own tools (and the
// updater, which reads /proc/PID/exe) still see it. Where the limit cannot do
// that (a core pattern that hands dumps to a socket, or a hard limit of 0 that
// cannot be raised to 1), the process is marked not dumpable instead.
// Programs started from here inherit the limit.
//
// Returns an empty text when dumps are off, otherwise why they could not be
// turned off.
std::string KeepOutOfCoreDumps();

}  // namespace wendmark::platform
