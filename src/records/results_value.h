// What passes between the results store and its two engines: a value bound
// to a statement's parameter or read from a column, a row of them, and the
// error that names what went wrong with the store.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace mkq::results {

// NULL, a whole number, a real number, or UTF-8 text. Every value reaches
// SQL as one of these, bound to a parameter: never as part of the SQL.
using DbValue = std::variant<std::monostate, std::int64_t, double, std::string>;
using DbRow = std::vector<DbValue>;
using DbParams = std::vector<DbValue>;
// Called once per row of a query's answer, in order.
using RowSink = std::function<void(const DbRow&)>;

inline bool isNull(const DbValue& value) { return std::holds_alternative<std::monostate>(value); }

// The number a column holds, whichever kind of number it is; `otherwise`
// for NULL or text.
inline double realOf(const DbValue& value, double otherwise = 0) {
  if (const auto* whole = std::get_if<std::int64_t>(&value)) return static_cast<double>(*whole);
  if (const auto* real = std::get_if<double>(&value)) return *real;
  return otherwise;
}
inline std::int64_t wholeOf(const DbValue& value, std::int64_t otherwise = 0) {
  if (const auto* whole = std::get_if<std::int64_t>(&value)) return *whole;
  if (const auto* real = std::get_if<double>(&value)) return static_cast<std::int64_t>(*real);
  return otherwise;
}
inline std::string textOf(const DbValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return {};
}

// What kind of trouble the store is in, which decides what a program does
// next: an unusable store is the user's to fix (exit status 2), an
// unreachable or failing one is worth trying again later (the records wait
// for `sync`), and a conflict between two writers is retried at once.
enum class StoreTrouble {
  unusable,     // not a store of ours, newer, corrupt, read-only, refused
  unreachable,  // no connection could be made
  failed,       // the connection or the disk gave up in the middle
  conflict,     // a deadlock or serialisation failure: try the transaction again
};

// Every message names the store as it may be shown: never with a password.
class StoreError : public std::runtime_error {
 public:
  StoreError(StoreTrouble trouble, const std::string& message)
      : std::runtime_error(message), trouble_(trouble) {}
  StoreTrouble trouble() const { return trouble_; }

 private:
  StoreTrouble trouble_;
};

}  // namespace mkq::results
