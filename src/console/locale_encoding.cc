#include "console/locale_encoding.h"

#include <langinfo.h>
#include <locale.h>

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

}  // namespace

GlyphEncoding glyphEncodingOfCodeset(std::string_view codeset) {
  if (sameName(codeset, "UTF-8") || sameName(codeset, "UTF8")) return GlyphEncoding::utf8;
  if (sameName(codeset, "ISO-8859-1") || sameName(codeset, "ISO8859-1") || sameName(codeset, "ISO-8859-15") ||
      sameName(codeset, "ISO8859-15"))
    return GlyphEncoding::latin1;
  return GlyphEncoding::ascii;
}

GlyphEncoding glyphEncodingOfLocale() {
  locale_t user = newlocale(LC_CTYPE_MASK, "", nullptr);
  if (user == nullptr) return GlyphEncoding::ascii;
  GlyphEncoding encoding = glyphEncodingOfCodeset(nl_langinfo_l(CODESET, user));
  freelocale(user);
  return encoding;
}

}  // namespace mkq
