// The settings a serial channel runs with, read from its option text
// ("COM1:9600,n,8,1,RS"); a text the channel cannot honour is failure 64.
#pragma once

#include <cstddef>
#include <string_view>

namespace mkq {

// The option text's letters N, E, O, S and M.
enum class Parity { none, even, odd, space, mark };

struct ChannelSettings {
  int portNumber = 1;  // n of "COMn"
  int speed = 0;       // bit/s
  Parity parity = Parity::none;
  int dataBits = 8;
  int stopBits = 1;
  bool rtsAsserted = true;  // "RS" keeps RTS off
  int ctsTimeoutMs = 1000;  // 0: the line is not watched
  int dsrTimeoutMs = 1000;
  int cdTimeoutMs = 0;
  int openTimeoutMs = 10000;
  std::size_t receiveQueueBytes = 512;
  std::size_t transmitQueueBytes = 512;
  bool lineFeedAfterCr = false;     // "LF"
  bool reportParityErrors = false;  // "PE"

  friend bool operator==(const ChannelSettings&, const ChannelSettings&) = default;
};

// Letters may be in either case. Fails with 64 on a text that does not follow
// the layout, an unknown option word, or a setting the channel does not have.
ChannelSettings readOptionText(std::string_view text);

}  // namespace mkq
