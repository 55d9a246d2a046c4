// EventStream: a viewer's end of the live page's event stream, as the
// benchmarks read it on the loopback: the answer's head and its chunked
// framing taken off as the bytes come, and each event's data line kept
// with the moment its last byte arrived.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

struct ArrivedEvent {
  long long arrivedNs = 0;  // on the clock the reader was given
  std::string data;         // the event's data line, without "data: "
};

// Reads the stream on the connected socket `fd` until the server ends it,
// `received` being what was read of it already (the head, perhaps more).
// `nowNs` tells the moment of each arrival.
std::vector<ArrivedEvent> readEvents(int fd, std::string received, long long (*nowNs)());

}  // namespace bench
