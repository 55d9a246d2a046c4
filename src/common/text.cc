/*
 * Keeps a storage's count equal to the bytes its texts hold. Copies, append() and prepend() go
 * through grow(), which checks the length and then the storage before a byte is stored; moves
 * carry the charge along with the bytes, and the destructor gives it back.
 */
#include "common/text.h"

#include <utility>

#include "common/failure.h"

namespace mkq {

TextStorage& TextStorage::shared() {
  static TextStorage storage(kTextStorageBytes);
  return storage;
}

void TextStorage::take(std::size_t bytes) {
  if (bytes > capacity_ - used_) failWith(FailureNumber::outOfTextSpace, Module::text);
  used_ += bytes;
}

Text::Text(std::string_view bytes, TextStorage& storage) : storage_(&storage) {
  grow(bytes.size());
  bytes_.assign(bytes);
}

Text::Text(const Text& other) : storage_(other.storage_) {
  grow(other.length());
  bytes_ = other.bytes_;
}

Text::Text(Text&& other) noexcept
    : bytes_(std::exchange(other.bytes_, std::string())), storage_(other.storage_) {}

// The copy is charged while the old bytes still are: with two shared texts of 12000 bytes,
// assigning one to the other needs 36000 of 30000 and fails.
Text& Text::operator=(const Text& other) {
  if (this == &other) return *this;
  Text copy(other);
  return *this = std::move(copy);
}

Text& Text::operator=(Text&& other) noexcept {
  if (this == &other) return *this;
  storage_->give(bytes_.size());
  bytes_ = std::exchange(other.bytes_, std::string());
  storage_ = other.storage_;
  return *this;
}

Text::~Text() { storage_->give(bytes_.size()); }

// Charges only the difference to the present length, so it must run before bytes_ changes.
void Text::grow(std::size_t newLength) {
  if (newLength > kMaxTextLength) failWith(FailureNumber::illegalFunctionCall, Module::text);
  if (newLength > bytes_.size()) storage_->take(newLength - bytes_.size());
}

void Text::append(std::string_view bytes) {
  grow(bytes_.size() + bytes.size());
  bytes_.append(bytes);
}

void Text::append(std::uint8_t byte) {
  grow(bytes_.size() + 1);
  bytes_.push_back(static_cast<char>(byte));
}

void Text::prepend(std::string_view bytes) {
  grow(bytes_.size() + bytes.size());
  bytes_.insert(0, bytes);
}

// part(2, 3) of "ABCDE" is "BCD"; substr() stops at the text's end.
Text Text::part(std::size_t start, std::size_t count) const {
  if (start == 0 || start > bytes_.size()) return Text(std::string_view(), *storage_);
  return Text(std::string_view(bytes_).substr(start - 1, count), *storage_);
}

}  // namespace mkq
