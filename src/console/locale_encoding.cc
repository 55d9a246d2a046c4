#include "console/locale_encoding.h"

#include <cstdlib>

#include <langinfo.h>
#include <locale.h>

#include "console/resource_shortage.h"

namespace mkq {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// The locale the C library would take for LC_CTYPE: the first of LC_ALL,
// LC_CTYPE and LANG that is set and not empty.
std::string_view localeNameOfEnvironment() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

GlyphEncoding glyphEncodingOfCodeset(std::string_view codeset) {
  if (sameName(codeset, "UTF-8") || sameName(codeset, "UTF8")) return GlyphEncoding::utf8;
  if (sameName(codeset, "ISO-8859-1") || sameName(codeset, "ISO8859-1") || sameName(codeset, "ISO-8859-15") ||
      sameName(codeset, "ISO8859-15"))
    return GlyphEncoding::latin1;
  return GlyphEncoding::ascii;
}

std::string_view codesetOfLocaleName(std::string_view name) {
  std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return {};
  std::string_view codeset = name.substr(dot + 1);
  return codeset.substr(0, codeset.find('@'));
}

LocaleGlyphs glyphEncodingOfLocale() {
  LocaleGlyphs glyphs;
  locale_t user = newlocale(LC_CTYPE_MASK, "", nullptr);
  if (user != nullptr) {
    glyphs.encoding = glyphEncodingOfCodeset(nl_langinfo_l(CODESET, user));
    freelocale(user);
    return glyphs;
  }
  // A locale that is not installed counts as the C library's own, plain
  // ASCII. One that could not be read for want of a descriptor is taken at
  // its word, so that the report of the shortage is still legible.
  if (descriptorAvailable()) return glyphs;
  glyphs.starved = true;
  glyphs.encoding = glyphEncodingOfCodeset(codesetOfLocaleName(localeNameOfEnvironment()));
  return glyphs;
}

}  // namespace mkq
