// Endings and stops from outside the program's own steps. A signal that
// would end the process (kill, a hang-up of the terminal, a crash, a timer
// nobody set) still drops the modem lines, ends the port's exclusive use and
// gives the terminal back, then kills the process as it would have without
// a handler, so its exit status is the conventional one. A stop (Ctrl-Z
// where it is a signal, kill -TSTP, a background run touching the terminal)
// gives the terminal back first; the continued run takes it again.
#pragma once

namespace mkq {

// Every signal whose default action ends the process, but one ignored from
// the start (nohup, a background job of a plain shell), which stays ignored;
// SIGTSTP, SIGTTIN, SIGTTOU and SIGCONT.
void installSignalExits();

}  // namespace mkq
