// Text: the program's byte string of 0 to 32767 bytes. Every working text
// draws its bytes from a text storage of fixed size, so that all of them
// together stay within that size however a run goes: the dialogue's from the
// one shared storage, each unit of a plan's run from its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mkq {

inline constexpr std::size_t kMaxTextLength = 32767;

// The bytes all texts of the run may hold together. Below kMaxTextLength on
// purpose: a reply that never ends exhausts the storage (failure 14) before
// it can grow past the longest text (failure 5), and any reply shorter than
// what is left is collected whole.
inline constexpr std::size_t kTextStorageBytes = 30000;

// A fixed budget of bytes shared by texts. The shared one lives for the whole
// process; tests make their own to reach the limits quickly. A storage is
// not synchronised: the texts that draw on one are used by one thread at a
// time, so a thread of its own (a unit of a plan's run) takes a storage of
// its own, which also keeps one unit's runaway reply from starving another.
class TextStorage {
 public:
  explicit TextStorage(std::size_t capacity) : capacity_(capacity) {}
  TextStorage(const TextStorage&) = delete;
  TextStorage& operator=(const TextStorage&) = delete;

  // The storage the dialogue's texts, and every text not given another, draw on.
  static TextStorage& shared();

  // Takes `bytes` more for a text; failure 14 when they are not there.
  void take(std::size_t bytes);
  void give(std::size_t bytes) noexcept { used_ -= bytes; }

  std::size_t used() const { return used_; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::size_t used_ = 0;
};

class Text {
 public:
  Text() : storage_(&TextStorage::shared()) {}
  explicit Text(std::string_view bytes, TextStorage& storage = TextStorage::shared());
  Text(const Text& other);
  Text(Text&& other) noexcept;
  Text& operator=(const Text& other);
  Text& operator=(Text&& other) noexcept;
  ~Text();

  std::size_t length() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::uint8_t operator[](std::size_t index) const { return static_cast<std::uint8_t>(bytes_[index]); }
  std::string_view view() const { return bytes_; }
  // The storage this text draws on; texts made from it draw on it too.
  TextStorage& storage() const { return *storage_; }

  void append(std::string_view bytes);
  void append(std::uint8_t byte);
  void prepend(std::string_view bytes);

  // The bytes from position `start` (counted from 1) on, at most `count` of
  // them: empty when the text is shorter than `start`.
  Text part(std::size_t start, std::size_t count) const;

  friend bool operator==(const Text& a, const Text& b) { return a.bytes_ == b.bytes_; }
  friend bool operator==(const Text& a, std::string_view b) { return a.bytes_ == b; }

 private:
  // Takes storage for a result of `newLength` bytes: failure 5 when it is
  // longer than a text may be, 14 when the storage has no room for it.
  void grow(std::size_t newLength);

  std::string bytes_;
  TextStorage* storage_;
};

}  // namespace mkq
