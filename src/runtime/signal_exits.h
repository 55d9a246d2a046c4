// Endings from outside the program's own steps: a termination signal (kill,
// a hang-up of the terminal) or a crash. The process still drops the modem
// lines and gives the terminal back, then dies of the signal as it would
// have without a handler, so its exit status is the conventional one.
#pragma once

namespace mkq {

// SIGTERM, SIGHUP, SIGINT, SIGQUIT; SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT.
void installSignalExits();

}  // namespace mkq
