// KeyDecoder: turns the bytes a terminal sends for its keys into keys. Knows
// the common terminals' forms (xterm and its kin, the Linux console, rxvt,
// tmux and screen; cursor keys in both the normal and the application mode)
// and takes the running terminal's own entries (terminfo_keys) on top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/key_codes.h"

namespace mkq {

// One key of the running terminal: the bytes it sends and its key code (CR
// for a key that is Enter, the keypad's, say).
struct KeySequence {
  std::string bytes;
  std::uint8_t code = 0;
};

class KeyDecoder {
 public:
  // How the terminal sends characters above 127: UTF-8, or one Latin-1 byte
  // each (a terminal whose locale's character set is ISO 8859-1 or -15).
  enum class Characters { utf8, latin1 };

  explicit KeyDecoder(std::vector<KeySequence> terminalKeys = {}, Characters characters = Characters::utf8);

  enum class Status {
    key,         // `key` is complete and `length` bytes long
    dropped,     // `length` bytes make up a sequence that stands for no key
    incomplete,  // the bytes could be the start of a longer sequence
  };
  struct Result {
    Status status = Status::incomplete;
    Key key;
    std::size_t length = 0;
  };

  // Decodes the key at the front of `bytes` (not empty). While more bytes may
  // still be on their way, a sequence cut off at the end is `incomplete`;
  // once nothing more comes it is resolved: a lone Esc is the Esc key, any
  // other cut-off sequence is dropped whole.
  enum class Input { mayContinue, complete };  // whether more bytes may follow
  Result decode(std::string_view bytes, Input input) const;

 private:
  Result decodeEscape(std::string_view bytes, bool moreMayCome) const;
  bool matchTerminalKey(std::string_view bytes, bool moreMayCome, Result& result) const;

  std::vector<KeySequence> terminalKeys_;
  Characters characters_;
};

}  // namespace mkq
