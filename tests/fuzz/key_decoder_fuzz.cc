// Arbitrary bytes from the terminal. The key decoder always makes progress
// and never claims more than it was given, a key it decided while more could
// still come stays decided when more comes, and it gives only keys of the
// known kinds. The type-ahead buffer on top takes every byte, whatever the
// bursts they arrive in, and hands out only keys line input and the key poll
// act on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "common/control_bytes.h"
#include "console/key_codes.h"
#include "console/key_decoder.h"
#include "console/keyboard.h"
#include "console/terminal.h"

namespace {

using mkq::Key;
using mkq::KeyDecoder;
namespace control = mkq::control;
namespace keycode = mkq::keycode;

// A few entries as an xterm-like terminfo gives them, some the same as the
// built-in forms, one (kent) a character, one a code line input does not know.
const std::vector<mkq::KeySequence>& terminalKeys() {
  static const std::vector<mkq::KeySequence> keys{
      {"\x1BOM", control::CR},        {"\x1BOE", keycode::keypadCentre}, {"\x1BOP", keycode::f1},
      {"\x1B[3~", keycode::del},      {"\x1B[Z", keycode::shiftTab},     {"\x1BOH", keycode::home},
      {"\x1B[1;5A", keycode::ctrlUp}, {"\x1B[15~", keycode::f5},         {"\x1B[7~", keycode::home},
      {"\x1B[2", keycode::insert}};  // a cut-off entry, as broken terminfo may hold
  return keys;
}

// The codes the decoder's own forms give: line input's keys and the ones it
// recognises only to drop them whole.
bool decoderCode(std::uint8_t code) {
  return mkq::isKnownKeyCode(code) || code == keycode::altBackspace || code == keycode::altEnter ||
         code == keycode::keypadCentre || code == keycode::ctrlUp || code == keycode::ctrlDown ||
         code == keycode::ctrlInsert || code == keycode::ctrlDel || code == keycode::altTab ||
         (code >= keycode::altHome && code <= keycode::altDel);
}

bool terminalCode(std::uint8_t code) {
  for (const mkq::KeySequence& key : terminalKeys())
    if (key.code == code) return true;
  return false;
}

void checkKey(const Key& key) {
  switch (key.kind) {
    case Key::Kind::character:
      return;
    case Key::Kind::unsupported:
      if (key.code != 0) std::abort();
      return;
    case Key::Kind::special:
      if (key.code == 0 || !(decoderCode(key.code) || terminalCode(key.code))) std::abort();
      return;
  }
  std::abort();  // a kind that does not exist
}

KeyDecoder::Result checkedDecode(const KeyDecoder& decoder, std::string_view bytes, bool more) {
  KeyDecoder::Result r =
      decoder.decode(bytes, more ? KeyDecoder::Input::mayContinue : KeyDecoder::Input::complete);
  if (r.status == KeyDecoder::Status::incomplete) {
    if (!more || r.length != 0) std::abort();
    return r;
  }
  if (r.length < 1 || r.length > bytes.size()) std::abort();
  if (r.status == KeyDecoder::Status::key) checkKey(r.key);
  return r;
}

// The whole stream, once as if it had all arrived and once byte by byte.
void decodeStream(const KeyDecoder& decoder, std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) at += checkedDecode(decoder, bytes.substr(at), false).length;

  for (std::size_t at = 0; at < bytes.size();) {
    std::string_view rest = bytes.substr(at);
    // The shortest prefix that decides something; a key decided there must
    // be the key the whole rest gives.
    KeyDecoder::Result early;
    for (std::size_t n = 1; n <= rest.size(); ++n) {
      early = checkedDecode(decoder, rest.substr(0, n), true);
      if (early.status != KeyDecoder::Status::incomplete) break;
    }
    if (early.status == KeyDecoder::Status::incomplete) {
      early = checkedDecode(decoder, rest, false);  // cut off at the end
    } else if (early.status == KeyDecoder::Status::key) {
      KeyDecoder::Result late = checkedDecode(decoder, rest, true);
      if (late.status != early.status || late.length != early.length || !(late.key == early.key))
        std::abort();
    }
    at += early.length;
  }
}

// The terminal: bytes come in bursts of `burst`; a wait brings the next one.
class BurstyTerminal {
 public:
  BurstyTerminal(std::string_view bytes, std::size_t burst, bool hangsUp)
      : bytes_(bytes), burst_(burst), hangsUp_(hangsUp) {}

  int read(int timeoutMs) {
    if (at_ == bytes_.size())
      return timeoutMs < 0 || hangsUp_ ? mkq::Terminal::kGone : mkq::Terminal::kNoByte;
    if (at_ == burstEnd_) {
      if (timeoutMs == 0) return mkq::Terminal::kNoByte;
      burstEnd_ = std::min(bytes_.size(), at_ + burst_);
    }
    return static_cast<unsigned char>(bytes_[at_++]);
  }
  bool allRead() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t burst_;
  bool hangsUp_;
  std::size_t at_ = 0;
  std::size_t burstEnd_ = 0;
};

void checkTaken(const std::optional<Key>& key) {
  if (!key) return;
  checkKey(*key);
  if (key->kind == Key::Kind::special && !mkq::isKnownKeyCode(key->code)) std::abort();
}

// The poll drops what it cannot give as a text.
void checkPolled(const std::optional<Key>& key) {
  checkTaken(key);
  if (key && key->kind == Key::Kind::unsupported) std::abort();
}

void drainTypeAhead(std::uint8_t setup, std::string_view bytes) {
  BurstyTerminal terminal(bytes, 1 + (setup >> 1 & 15), setup & 32);
  bool polls = setup & 64;
  mkq::TypeAhead typeAhead([&terminal](int timeoutMs) { return terminal.read(timeoutMs); },
                           [] { std::abort(); });  // never discarded here
  if (setup & 1) typeAhead.setDecoder(KeyDecoder(terminalKeys()));
  std::size_t keys = 0;
  for (;;) {
    std::optional<Key> key;
    if (polls) {
      key = typeAhead.pollKey();
      checkPolled(key);
    }
    if (!key) {
      key = typeAhead.nextKey();
      checkTaken(key);
    }
    if (!key) break;
    if (++keys > bytes.size()) std::abort();  // every key takes at least one byte
  }
  if (!terminal.allRead() || typeAhead.keyWaiting() || typeAhead.pollKey()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint8_t setup = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  static const KeyDecoder plain;
  static const KeyDecoder withTerminal(terminalKeys());
  decodeStream(setup & 1 ? withTerminal : plain, bytes);
  drainTypeAhead(setup, bytes);
  return 0;
}
