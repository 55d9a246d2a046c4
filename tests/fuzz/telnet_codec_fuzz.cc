// Arbitrary bytes from a device server, fed to the Telnet decoder in bursts.
// The first byte picks the kind of run:
//  - even: the rest is raw server bytes. However they are split, the decoder
//    gives the same data, answers and modem lines; its data is always in the
//    line discipline's marked form; it never gives more data than it got, and
//    its answers stay within their bound.
//  - odd: the rest is a script for a well-formed stream of data bytes mixed
//    with commands, notices and over-long sub-negotiations; exactly the data
//    bytes come out, in order, a 255 as one marked 255.
// Each burst is copied into a buffer of its own size, so that a read past it
// is caught by the address checker.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "serial/telnet_codec.h"

namespace {

using mkq::TelnetDecoder;

struct Output {
  std::string data;
  std::string replies;
};

// Feeds `bytes` in bursts whose lengths come from `seed`.
Output feedInBursts(TelnetDecoder& decoder, const std::uint8_t* bytes, std::size_t size, std::uint32_t seed) {
  Output out;
  std::size_t at = 0;
  while (at < size) {
    seed = seed * 1103515245u + 12345u;
    std::size_t burst = std::min<std::size_t>(size - at, 1 + (seed >> 16) % 97);
    auto copy = std::make_unique<std::uint8_t[]>(burst);
    std::copy_n(bytes + at, burst, copy.get());
    decoder.feed(copy.get(), burst, out.data, out.replies);
    at += burst;
  }
  return out;
}

// FF is followed by FF (a data 255) or 00 x (a fault mark), nothing else.
bool wellMarked(const std::string& data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (static_cast<std::uint8_t>(data[i]) != 0xFF) continue;
    if (i + 1 >= data.size()) return false;
    if (static_cast<std::uint8_t>(data[i + 1]) == 0xFF) {
      ++i;
    } else if (data[i + 1] == 0 && i + 2 < data.size()) {
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

constexpr std::size_t kMaxReplies = 4 * 256 * 3;

void rawRun(const std::uint8_t* bytes, std::size_t size, std::uint32_t seed) {
  TelnetDecoder whole, split;
  Output a;
  auto copy = std::make_unique<std::uint8_t[]>(size);
  std::copy_n(bytes, size, copy.get());
  whole.feed(copy.get(), size, a.data, a.replies);
  Output b = feedInBursts(split, bytes, size, seed);
  if (a.data != b.data || a.replies != b.replies) std::abort();
  if (whole.broken() != split.broken()) std::abort();
  auto linesA = whole.modemLines(), linesB = split.modemLines();
  if (linesA.has_value() != linesB.has_value()) std::abort();
  if (linesA && linesA->dsr != linesB->dsr) std::abort();
  if (!wellMarked(a.data)) std::abort();
  if (a.data.size() > size) std::abort();
  if (a.replies.size() > kMaxReplies) std::abort();
  if (whole.takeNotes().size() > TelnetDecoder::kMaxNotes + 1) std::abort();
}

void appendSub(std::string& stream, std::uint8_t command, std::uint8_t value) {
  stream += "\xFF\xFA\x2C";
  stream += static_cast<char>(command);
  stream += static_cast<char>(value);
  if (value == 0xFF) stream += static_cast<char>(value);
  stream += "\xFF\xF0";
}

void scriptedRun(const std::uint8_t* script, std::size_t size, std::uint32_t seed) {
  std::string stream, expected;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    std::uint8_t op = script[i] % 6, value = script[i + 1];
    switch (op) {
      case 0:
        stream += static_cast<char>(value);
        if (value == 0xFF) stream += static_cast<char>(value);
        expected += static_cast<char>(value);
        if (value == 0xFF) expected += static_cast<char>(value);
        break;
      case 1:
        stream += "\xFF";
        stream += static_cast<char>(0xF1 + value % 9);  // NOP, data mark, ..., go-ahead
        break;
      case 2:
        stream += "\xFF";
        stream += static_cast<char>(0xFB + value % 4);  // WILL, WONT, DO, DONT
        stream += static_cast<char>(script[i] / 6);
        break;
      case 3:
        appendSub(stream, 107, value);  // modem state
        break;
      case 4:
        appendSub(stream, 106, value & ~mkq::telnet::LINE_FAULTS);  // line state, no fault
        break;
      case 5:
        stream += "\xFF\xFA\x2C\x6B";
        stream += std::string(TelnetDecoder::kMaxSubnegotiation + 1 + value, '\x20');
        stream += "\xFF\xF0";
        break;
    }
  }
  TelnetDecoder decoder;
  Output out =
      feedInBursts(decoder, reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size(), seed);
  if (out.data != expected) std::abort();
  if (decoder.broken()) std::abort();
  if (out.replies.size() > kMaxReplies) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint32_t seed = data[1];
  if (data[0] % 2 == 0) {
    rawRun(data + 1, size - 1, seed);
  } else {
    scriptedRun(data + 1, size - 1, seed);
  }
  return 0;
}
