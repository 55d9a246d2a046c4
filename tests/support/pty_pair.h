// A pseudo-terminal pair for tests: the master the test plays (the unit, or
// the operator's terminal), the slave the code under test uses by name.
// Both descriptors end with it.
#pragma once

#include <termios.h>

#include <chrono>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace mkq::testing {

class PtyPair {
 public:
  // What the pair does with its slave end when it is made.
  enum class Slave {
    unopened,  // left for the code under test to open first
    held,      // opened and kept, so the line never hangs up between users
    heldRaw,   // the same, raw: nothing echoed or changed before the code
               // under test sets the line up
  };

  // Throws std::runtime_error when the system has no pseudo-terminal to give.
  explicit PtyPair(Slave slaveEnd = Slave::held);

  int master() const { return master_.get(); }
  int slave() const { return slave_.get(); }  // -1 when not held
  const std::string& slaveName() const { return slaveName_; }

  // Writes all of `bytes` to the master: they arrive at the slave. Throws
  // when the line takes nothing for five seconds.
  void send(std::string_view bytes) const;
  // What arrived at the master: every byte until none has come for `quiet`.
  std::string receiveUntilQuiet(std::chrono::milliseconds quiet) const;

  // The slave's window size, as a terminal sets it.
  void resize(int columns, int rows) const;
  // The slave's line settings (the slave must be held).
  termios slaveSettings() const;

  // Lets go of the slave: the code under test is then its only user.
  void closeSlave() { slave_.reset(); }
  // Hangs the line up, as an unplugged adapter does.
  void closeMaster() { master_.reset(); }

 private:
  UniqueFd master_;
  UniqueFd slave_;
  std::string slaveName_;
};

}  // namespace mkq::testing
