// A pseudo-terminal for the serial channel's tests: the test holds the master
// and plays the unit; the channel is the first to open the slave, as its port.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/pty_pair.h"

namespace mkq::testing {

class SerialPty {
 public:
  const std::string& device() const { return pair_.slaveName(); }

  // Plays the unit: these bytes arrive at the channel.
  void send(std::string_view bytes) { pair_.send(bytes); }

  // What the channel put on the line: every byte that arrives until none has
  // come for `quiet`.
  std::string receive(std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) {
    return pair_.receiveUntilQuiet(quiet);
  }

  // Hangs the line up, as an unplugged adapter does.
  void closeMaster() { pair_.closeMaster(); }

 private:
  PtyPair pair_{PtyPair::Slave::unopened};
};

}  // namespace mkq::testing
