/*
 * Tries each ESC in turn as the start of an answer and returns the first that parses through to
 * its R.
 */
#include "console/position_answer.h"

namespace mkq {

PositionAnswer findPositionAnswer(std::string_view bytes) {
  PositionAnswer answer;
  for (std::size_t start = bytes.find('\x1B'); start != std::string_view::npos;
       start = bytes.find('\x1B', start + 1)) {
    std::size_t i = start + 1;
    if (i == bytes.size()) {
      answer.partial = true;
      continue;
    }
    if (bytes[i] != '[') continue;
    int numbers[2] = {0, 0};
    int which = 0;
    bool digits = false;
    for (++i; i < bytes.size(); ++i) {
      char c = bytes[i];
      // Tested before multiplying: 9999 can still grow to 99999, but a further digit ends the
      // scan.
      if (c >= '0' && c <= '9' && numbers[which] < 10000) {
        numbers[which] = numbers[which] * 10 + (c - '0');
        digits = true;
      } else if (c == ';' && which == 0 && digits) {
        which = 1;
        digits = false;
      } else {
        break;
      }
    }
    // No later ESC can follow here, so partial is never set together with a whole answer.
    if (i == bytes.size()) {
      answer.partial = true;
      continue;
    }
    // The semicolon reset digits, so an empty column is refused.
    if (bytes[i] == 'R' && which == 1 && digits) {
      answer.start = start;
      answer.length = i - start + 1;
      answer.row = numbers[0];
      answer.column = numbers[1];
      return answer;
    }
  }
  return answer;
}

}  // namespace mkq
