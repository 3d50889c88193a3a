// What the status line says once a command is over: how it ended, told by
// the worker's outcome, never read back from a text shown.
#pragma once

#include "engine/worker.h"

namespace wendmark::ui {

// The catalogue message for the status line after `outcome`, or -1 to leave
// the line as it is (a Stop's own command). `connected` is the window's
// state once the command's other events have run: a session lost during the
// command ends on "Disconnected".
int StatusAfter(const TCommandOutcome& outcome, bool connected);

}  // namespace wendmark::ui
