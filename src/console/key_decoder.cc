#include "console/key_decoder.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/control_bytes.h"
#include "common/cp437.h"
#include "common/utf8.h"

namespace mkq {
namespace {

using Status = KeyDecoder::Status;
using Result = KeyDecoder::Result;

// Longer than any key a terminal sends; a run of parameter bytes past this is
// line noise and is dropped rather than waited on.
constexpr std::size_t kLongestSequence = 32;

Result keyOf(Key key, std::size_t length) { return {Status::key, key, length}; }
Result droppedOf(std::size_t length) { return {Status::dropped, Key{}, length}; }
Result incomplete() { return {Status::incomplete, Key{}, 0}; }

// The keys that terminals send with modifiers, in the order of the PC's
// extended codes for them.
enum class Base { home, up, pageUp, left, right, end, down, pageDown, insert, del, function };

struct Modifiers {
  bool shift = false, alt = false, ctrl = false, other = false;
};

// xterm's modifier parameter: 1 + shift 1 + alt 2 + ctrl 4 + meta 8.
Modifiers modifiersOf(int parameter) {
  Modifiers m;
  if (parameter <= 1) return m;
  int bits = parameter - 1;
  m.shift = bits & 1;
  m.alt = bits & 2;
  m.ctrl = bits & 4;
  m.other = bits >= 8;
  return m;
}

// The PC's code for a cursor-block key with modifiers; 0 for a combination
// the PC has no code for (Ctrl with Alt, meta). Shift alone changes nothing,
// as on the PC's cursor block.
std::uint8_t cursorCode(Base base, Modifiers m) {
  using namespace keycode;
  static constexpr std::array<std::uint8_t, 10> plain{home, up,   pageUp,   left,   right,
                                                      end,  down, pageDown, insert, del};
  static constexpr std::array<std::uint8_t, 10> ctrl{ctrlHome, ctrlUp,   ctrlPageUp,   ctrlLeft,   ctrlRight,
                                                     ctrlEnd,  ctrlDown, ctrlPageDown, ctrlInsert, ctrlDel};
  static constexpr std::array<std::uint8_t, 10> alt{altHome, altUp,   altPageUp,   altLeft,   altRight,
                                                    altEnd,  altDown, altPageDown, altInsert, altDel};
  auto index = static_cast<std::size_t>(base);
  if (m.other || (m.ctrl && m.alt)) return 0;
  if (m.ctrl) return ctrl[index];
  if (m.alt) return alt[index];
  return plain[index];
}

// F1 to F12 with modifiers.
std::uint8_t functionCode(int number, Modifiers m) {
  if (number < 1 || number > 12 || m.other || (m.ctrl && m.alt)) return 0;
  using namespace keycode;
  if (number <= 10) {
    int first = m.ctrl ? ctrlF1 : m.alt ? altF1 : m.shift ? shiftF1 : f1;
    return static_cast<std::uint8_t>(first + number - 1);
  }
  int first = m.ctrl ? ctrlF11 : m.alt ? altF11 : m.shift ? shiftF11 : f11;
  return static_cast<std::uint8_t>(first + number - 11);
}

std::uint8_t codeOf(Base base, Modifiers m, int functionNumber = 0) {
  return base == Base::function ? functionCode(functionNumber, m) : cursorCode(base, m);
}

Result specialOrDropped(std::uint8_t code, std::size_t length) {
  return code == 0 ? droppedOf(length) : keyOf(Key::special(code), length);
}

// The key of a final letter in CSI and SS3 forms: cursor keys, Home and End,
// and (SS3, xterm's modified CSI 1;mP) F1 to F4.
bool letterKey(char final, Base& base, int& functionNumber) {
  switch (final) {
    case 'A':
      base = Base::up;
      return true;
    case 'B':
      base = Base::down;
      return true;
    case 'C':
      base = Base::right;
      return true;
    case 'D':
      base = Base::left;
      return true;
    case 'H':
      base = Base::home;
      return true;
    case 'F':
      base = Base::end;
      return true;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      base = Base::function;
      functionNumber = final - 'P' + 1;
      return true;
    default:
      return false;
  }
}

// The key of CSI n ~ (VT220 forms, also the Linux console's and rxvt's).
bool tildeKey(int number, Base& base, int& functionNumber, Modifiers& m) {
  switch (number) {
    case 1:
    case 7:
      base = Base::home;
      return true;
    case 2:
      base = Base::insert;
      return true;
    case 3:
      base = Base::del;
      return true;
    case 4:
    case 8:
      base = Base::end;
      return true;
    case 5:
      base = Base::pageUp;
      return true;
    case 6:
      base = Base::pageDown;
      return true;
    default:
      break;
  }
  // F1 to F12, then the Linux console's and rxvt's shifted F3 to F10
  // (their shifted F1 and F2 are F11 and F12).
  static constexpr std::array<std::pair<int, int>, 20> functions{
      {{11, 1},  {12, 2},  {13, 3}, {14, 4}, {15, 5}, {17, 6}, {18, 7}, {19, 8}, {20, 9}, {21, 10},
       {23, 11}, {24, 12}, {25, 3}, {26, 4}, {28, 5}, {29, 6}, {31, 7}, {32, 8}, {33, 9}, {34, 10}}};
  for (auto [n, f] : functions) {
    if (n != number) continue;
    base = Base::function;
    functionNumber = f;
    if (number >= 25) m.shift = true;
    return true;
  }
  return false;
}

struct Parameters {
  int first = 1;  // absent counts as 1, the VT default
  int second = 1;
  int count = 0;
  bool plain = true;  // digits and at most one ';' only
};

Parameters parametersOf(std::string_view text) {
  Parameters p;
  int values[2] = {-1, -1};
  int index = 0;
  for (char c : text) {
    if (c == ';') {
      if (++index > 1) p.plain = false;
    } else if (c >= '0' && c <= '9' && index <= 1) {
      int& v = values[index];
      v = std::min((v < 0 ? 0 : v) * 10 + (c - '0'), 9999);
    } else {
      p.plain = false;
    }
  }
  p.count = text.empty() ? 0 : index + 1;
  if (values[0] >= 0) p.first = values[0];
  if (values[1] >= 0) p.second = values[1];
  return p;
}

// ESC [ parameters final: the whole sequence is `length` bytes long.
Result csiKey(std::string_view parameters, char final, std::size_t length) {
  Parameters p = parametersOf(parameters);
  if (!p.plain) return droppedOf(length);
  Base base{};
  int functionNumber = 0;
  Modifiers m;
  if (final == '~' || final == '^' || final == '$' || final == '@') {
    if (p.count > 2 || !tildeKey(p.first, base, functionNumber, m)) return droppedOf(length);
    if (final == '~') {
      Modifiers given = modifiersOf(p.second);
      given.shift = given.shift || m.shift;
      m = given;
    } else {  // rxvt: ^ Ctrl, $ Shift, @ Ctrl-Shift
      m.ctrl = final != '$';
      m.shift = m.shift || final != '^';
    }
    return specialOrDropped(codeOf(base, m, functionNumber), length);
  }
  if (final == 'Z') return p.count == 0 ? keyOf(Key::special(keycode::shiftTab), length) : droppedOf(length);
  if (final == 'E' || final == 'G')  // the keypad's 5 (xterm, Linux console)
    return keyOf(Key::special(keycode::keypadCentre), length);
  if (final >= 'a' && final <= 'd' && p.count == 0)  // rxvt's Shift with an arrow
    final = static_cast<char>(final - 'a' + 'A');
  if (!letterKey(final, base, functionNumber)) return droppedOf(length);
  if (p.count == 2 && p.first == 1)
    m = modifiersOf(p.second);
  else if (p.count != 0)
    return droppedOf(length);
  return specialOrDropped(codeOf(base, m, functionNumber), length);
}

// ESC O [modifier] final: the application cursor mode, xterm's F1 to F4,
// rxvt's Ctrl with an arrow, and the keypad in application mode.
Result ss3Key(std::string_view parameters, char final, std::size_t length) {
  Parameters p = parametersOf(parameters);
  if (!p.plain || p.count > 1) return droppedOf(length);
  Modifiers m = modifiersOf(p.first);                                   // older xterm: ESC O 5 A
  if (final == 'M') return keyOf(Key::character(control::CR), length);  // the keypad's Enter
  if (final == 'E' || final == 'u') return keyOf(Key::special(keycode::keypadCentre), length);
  if (final >= 'a' && final <= 'd') {
    m.ctrl = true;
    final = static_cast<char>(final - 'a' + 'A');
  }
  static constexpr std::string_view keypad = "*+,-./0123456789";  // ESC O j .. ESC O y
  if (final >= 'j' && final <= 'y' && p.count == 0)
    return keyOf(Key::character(static_cast<std::uint8_t>(keypad[final - 'j'])), length);
  Base base{};
  int functionNumber = 0;
  if (!letterKey(final, base, functionNumber)) return droppedOf(length);
  return specialOrDropped(codeOf(base, m, functionNumber), length);
}

// The PC's code for Alt with the key whose byte follows ESC: the letters
// by the rows of the keyboard, the digits, '-' and '=', Enter, Backspace
// (either byte a terminal sends for it) and Tab. 0 for any other byte (a
// space, a full stop, Esc again): then Esc and that byte are two keys, the
// Esc key and the character, so neither is lost.
std::uint8_t altCode(unsigned char byte) {
  using namespace keycode;
  static constexpr std::array<std::pair<unsigned char, std::uint8_t>, 7> keys{{{control::CR, altEnter},
                                                                               {control::DEL, altBackspace},
                                                                               {control::BS, altBackspace},
                                                                               {control::TAB, altTab},
                                                                               {'-', altMinus},
                                                                               {'=', altEquals},
                                                                               {'0', alt1 + 9}}};
  for (auto [key, code] : keys)
    if (key == byte) return code;
  if (byte >= '1' && byte <= '9') return static_cast<std::uint8_t>(alt1 + (byte - '1'));
  if (byte >= 'A' && byte <= 'Z') byte = static_cast<unsigned char>(byte - 'A' + 'a');
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 3> rows{
      {{"qwertyuiop", altQ}, {"asdfghjkl", altA}, {"zxcvbnm", altZ}}};
  for (auto [row, first] : rows)
    if (auto at = row.find(static_cast<char>(byte)); at != std::string_view::npos)
      return static_cast<std::uint8_t>(first + at);
  return 0;
}

// Where a control sequence of CSI or SS3 form ends, from its parameter
// bytes on: the index of its final byte, or npos while it is still open.
// `broken` is set when a byte turns up that no such sequence holds. rxvt
// ends its shifted keys with '$', which is otherwise an intermediate byte.
std::size_t finalByteAt(std::string_view bytes, std::size_t from, bool& broken) {
  broken = false;
  for (std::size_t i = from; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '$') return i;
    if (c >= 0x20 && c <= 0x3F) continue;  // parameters and intermediates
    if (c >= 0x40 && c <= 0x7E) return i;
    broken = true;
    return i;
  }
  return std::string_view::npos;
}

// The Linux console's F1 to F5: ESC [ [ A .. ESC [ [ E.
Result linuxFunctionKey(std::string_view bytes, bool moreMayCome) {
  if (bytes.size() == 3) return moreMayCome ? incomplete() : droppedOf(3);
  const char final = bytes[3];
  if (final >= 'A' && final <= 'E')
    return keyOf(Key::special(static_cast<std::uint8_t>(keycode::f1 + final - 'A')), 4);
  return droppedOf(final >= 0x40 && final <= 0x7E ? 4 : 3);
}

// ESC [ (CSI) or ESC O (SS3), its parameters and its final byte. ESC O cut
// off at the end of the input is Alt-O.
Result controlSequenceKey(std::string_view bytes, bool moreMayCome) {
  const auto second = static_cast<unsigned char>(bytes[1]);
  bool broken = false;
  const std::size_t end = finalByteAt(bytes, 2, broken);
  if (end == std::string_view::npos) {
    if (bytes.size() > kLongestSequence) return droppedOf(bytes.size());
    if (moreMayCome) return incomplete();
    return bytes.size() == 2 && second == 'O' ? keyOf(Key::special(altCode(second)), 2)
                                              : droppedOf(bytes.size());
  }
  if (broken) return droppedOf(end);
  const std::string_view parameters = bytes.substr(2, end - 2);
  return second == '[' ? csiKey(parameters, bytes[end], end + 1) : ss3Key(parameters, bytes[end], end + 1);
}

Result utf8Character(std::string_view bytes, bool moreMayCome) {
  Utf8Character typed = decodeUtf8(bytes);
  if (typed.status == Utf8Character::Status::cutOff && moreMayCome) return incomplete();
  std::uint8_t byte = typed.status == Utf8Character::Status::character ? cp437Byte(typed.codePoint) : 0;
  return keyOf(byte == 0 ? Key::unsupported() : Key::character(byte), typed.length);
}

}  // namespace

KeyDecoder::KeyDecoder(std::vector<KeySequence> terminalKeys, Characters characters)
    : characters_(characters) {
  // Only multi-byte sequences that start with Esc: single bytes (a
  // terminal's Backspace, say) are decoded the same on every terminal.
  for (KeySequence& key : terminalKeys)
    if (key.bytes.size() >= 2 && key.bytes[0] == control::ESC && key.code != 0)
      terminalKeys_.push_back(std::move(key));
}

Result KeyDecoder::decode(std::string_view bytes, Input input) const {
  const bool moreMayCome = input == Input::mayContinue;
  auto byte = static_cast<unsigned char>(bytes[0]);
  if (byte == control::ESC) return decodeEscape(bytes, moreMayCome);
  // Backspace sends the terminal's erase character, DEL on most, BS on some:
  // both are the Backspace key.
  if (byte == control::DEL) return keyOf(Key::character(control::BS), 1);
  // Ctrl-Space and Ctrl-@ give the byte 0, which is Ctrl-2's code on the PC.
  if (byte == control::NUL) return keyOf(Key::special(keycode::ctrlAt), 1);
  if (byte < 0x80) return keyOf(Key::character(byte), 1);
  if (characters_ == Characters::latin1) {
    std::uint8_t inCodePage437 = cp437Byte(byte);  // a Latin-1 byte is its own code point
    return keyOf(inCodePage437 == 0 ? Key::unsupported() : Key::character(inCodePage437), 1);
  }
  return utf8Character(bytes, moreMayCome);
}

// The running terminal's own entries come first: the longest one that the
// bytes start with. While the bytes are a cut-off start of an entry, the
// rest is waited for.
bool KeyDecoder::matchTerminalKey(std::string_view bytes, bool moreMayCome, Result& result) const {
  const KeySequence* best = nullptr;
  bool longerPossible = false;
  for (const KeySequence& key : terminalKeys_) {
    if (bytes.starts_with(key.bytes)) {
      if (!best || key.bytes.size() > best->bytes.size()) best = &key;
    } else if (moreMayCome && std::string_view(key.bytes).starts_with(bytes)) {
      longerPossible = true;
    }
  }
  if (longerPossible) {
    result = incomplete();
    return true;
  }
  if (!best) return false;
  result = specialOrDropped(best->code, best->bytes.size());
  if (best->code == control::CR) result = keyOf(Key::character(control::CR), best->bytes.size());
  return true;
}

Result KeyDecoder::decodeEscape(std::string_view bytes, bool moreMayCome) const {
  Result known;
  if (matchTerminalKey(bytes, moreMayCome, known)) return known;
  if (bytes.size() == 1) return moreMayCome ? incomplete() : keyOf(Key::character(control::ESC), 1);
  const auto second = static_cast<unsigned char>(bytes[1]);
  if (second == '[' && bytes.size() >= 3 && bytes[2] == '[') return linuxFunctionKey(bytes, moreMayCome);
  if (second == '[' || second == 'O') return controlSequenceKey(bytes, moreMayCome);
  // Alt with a key: ESC, then the key's own byte.
  const std::uint8_t alt = altCode(second);
  return alt != 0 ? keyOf(Key::special(alt), 2) : keyOf(Key::character(control::ESC), 1);
}

}  // namespace mkq
