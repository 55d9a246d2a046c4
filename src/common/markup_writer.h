// MarkupWriter: writes HTML and inline SVG element by element. Every text
// and every attribute value it is given is escaped, so that nothing read
// from a log can become markup; the page's own fixed markup goes in only as
// TrustedMarkup, which nothing but a compile-time constant can make.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mkq {

// Markup the page itself fixes: made only from a string literal or another
// compile-time constant (the constructor is consteval), so that no text
// read at run time can pass for it.
class TrustedMarkup {
 public:
  template <std::size_t N>
  consteval TrustedMarkup(const char (&literal)[N]) : text_(literal, N - 1) {}  // NOLINT: implicit on purpose
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// The name of an element or an attribute: a compile-time constant too.
class MarkupName {
 public:
  template <std::size_t N>
  consteval MarkupName(const char (&literal)[N]) : text_(literal, N - 1) {}  // NOLINT: implicit on purpose
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

struct Attribute {
  MarkupName name;
  std::string value;  // any text: it is escaped
};

// Markup a MarkupWriter made, and only that: safe to put into a hole.
class Markup {
 public:
  const std::string& text() const { return text_; }

 private:
  friend class MarkupWriter;
  explicit Markup(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Appends `text` (UTF-8) to `out` as it shows in markup: the markup
// characters as references; bytes that are no UTF-8 as U+FFFD, one for each
// ill-formed part; controls and the characters that turn the direction of
// the text around them as their code ("<U+202E>"), so that they show
// instead of acting.
void appendEscaped(std::string& out, std::string_view text);

class MarkupWriter {
 public:
  using Attributes = std::initializer_list<Attribute>;

  // <name attributes>, closed by close().
  void open(MarkupName name, Attributes attributes = {});
  void close();
  // <name attributes>text</name>
  void element(MarkupName name, Attributes attributes, std::string_view text);
  void element(MarkupName name, std::string_view text) { element(name, {}, text); }
  // <name attributes>, an HTML element that has no content (meta).
  void voidElement(MarkupName name, Attributes attributes);
  // <name attributes/>, an SVG element without content (line, rect).
  void emptyElement(MarkupName name, Attributes attributes);

  void text(std::string_view text) { appendEscaped(out_, text); }
  void trusted(TrustedMarkup markup) { out_ += markup.text(); }
  void insert(const Markup& markup) { out_ += markup.text(); }

  // What was written; every element opened must have been closed.
  Markup take();

 private:
  void startTag(MarkupName name, Attributes attributes);

  std::string out_;
  std::vector<std::string_view> open_;
};

// A hole in a skeleton, "{{name}}", and what fills it.
struct Hole {
  std::string_view name;
  const Markup& markup;
};

// The skeleton with each of its holes filled; a hole the skeleton lacks,
// or one left unfilled, is a fault of the page's code.
std::string fillHoles(TrustedMarkup skeleton, std::initializer_list<Hole> holes);

}  // namespace mkq
