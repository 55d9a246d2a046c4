// Finds a terminal's answer to "where is the cursor" (ESC [ row ; column R)
// among bytes that may also hold keys typed meanwhile.
#pragma once

#include <cstddef>
#include <string_view>

namespace mkq {

struct PositionAnswer {
  static constexpr std::size_t kNone = std::string_view::npos;
  std::size_t start = kNone;  // where the answer's ESC stands; kNone: no whole answer
  std::size_t length = 0;     // through its R
  int row = 0;
  int column = 0;
  // Without a whole answer: the bytes end in what may be the beginning of one.
  bool partial = false;

  bool found() const { return start != kNone; }
};

// The first whole answer in `bytes`. Numbers of six digits or more make no
// answer: no terminal is that large.
PositionAnswer findPositionAnswer(std::string_view bytes);

}  // namespace mkq
