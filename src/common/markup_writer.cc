/*
 * Builds markup in one growing string, escaping text as it goes, and puts finished pieces into a
 * skeleton page. Start tags go through startTag(), and attribute values and text through
 * appendEscaped(), which decodes a character at a time and writes a reference, a visible code or
 * the character itself. open() and close() share a stack of names, which must be empty before
 * take() hands the string over as the Markup that fillHoles() accepts.
 */
#include "common/markup_writer.h"

#include <cstdio>
#include <stdexcept>

#include "common/utf8.h"

namespace mkq {
namespace {

// Characters that would act instead of show: controls, and those that turn
// the direction of the text around them.
bool actsInsteadOfShowing(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Both quotes are escaped too, so the same output serves as text and inside the quoted values
// startTag() writes.
void appendCharacter(std::string& out, char32_t cp) {
  switch (cp) {
    case '&':
      out += "&amp;";
      return;
    case '<':
      out += "&lt;";
      return;
    case '>':
      out += "&gt;";
      return;
    case '"':
      out += "&quot;";
      return;
    case '\'':
      out += "&#39;";
      return;
    default:
      appendUtf8(out, cp);
  }
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  while (!text.empty()) {
    Utf8Character next = decodeUtf8(text);
    // The decoder reports a length of at least 1 even for ill-formed bytes, so the loop always
    // ends.
    text.remove_prefix(next.length);
    if (actsInsteadOfShowing(next.codePoint)) {
      char code[16];
      // The brackets are written as references because this bypasses appendCharacter(). The
      // highest code that gets here is U+2069, so the result is 14 characters and fits with its
      // terminator.
      std::snprintf(code, sizeof code, "&lt;U+%04X&gt;", static_cast<unsigned>(next.codePoint));
      out += code;
    } else {
      appendCharacter(out, next.codePoint);  // U+FFFD for what is no character
    }
  }
}

void MarkupWriter::startTag(MarkupName name, Attributes attributes) {
  out_ += '<';
  out_ += name.text();
  for (const Attribute& attribute : attributes) {
    out_ += ' ';
    out_ += attribute.name.text();
    out_ += "=\"";
    appendEscaped(out_, attribute.value);
    out_ += '"';
  }
}

void MarkupWriter::open(MarkupName name, Attributes attributes) {
  startTag(name, attributes);
  out_ += '>';
  // The stack keeps only a view, which stays valid because a MarkupName is made from a
  // compile-time constant.
  open_.push_back(name.text());
}

void MarkupWriter::close() {
  if (open_.empty()) throw std::logic_error("markup: close() without an open element");
  out_ += "</";
  out_ += open_.back();
  out_ += '>';
  open_.pop_back();
}

void MarkupWriter::element(MarkupName name, Attributes attributes, std::string_view content) {
  open(name, attributes);
  text(content);
  close();
}

void MarkupWriter::voidElement(MarkupName name, Attributes attributes) {
  startTag(name, attributes);
  out_ += '>';
}

void MarkupWriter::emptyElement(MarkupName name, Attributes attributes) {
  startTag(name, attributes);
  out_ += "/>";
}

Markup MarkupWriter::take() {
  // Checked before the move, so a throw leaves the written text in place.
  if (!open_.empty()) throw std::logic_error("markup: <" + std::string(open_.back()) + "> left open");
  return Markup(std::move(out_));
}

// One pass over the skeleton alone, so that what fills a hole is never
// searched for holes itself.
std::string fillHoles(TrustedMarkup skeleton, std::initializer_list<Hole> holes) {
  std::string_view rest = skeleton.text();
  std::string page;
  std::size_t filled = 0;
  for (std::size_t at; (at = rest.find("{{")) != std::string_view::npos;) {
    std::size_t end = rest.find("}}", at);
    if (end == std::string_view::npos) throw std::logic_error("markup: a hole without its end");
    // In "<p>{{x}}</p>", at is 3 and end is 6, so the name is the 1 byte from 5; dropping 8 bytes
    // then leaves "</p>".
    std::string_view name = rest.substr(at + 2, end - at - 2);
    const Hole* hole = nullptr;
    for (const Hole& candidate : holes)
      if (candidate.name == name) hole = &candidate;
    if (!hole) throw std::logic_error("markup: nothing fills the hole " + std::string(name));
    page += rest.substr(0, at);
    page += hole->markup.text();
    // Counts places, not names: one filler for a name that stands twice gives 2 against 1 and
    // throws below.
    ++filled;
    rest.remove_prefix(end + 2);
  }
  page += rest;
  if (filled != holes.size()) throw std::logic_error("markup: a hole the skeleton does not have");
  return page;
}

}  // namespace mkq
