/*
 * Turns the text that names a results store into a ResultsTarget, and works out the paths kept
 * under the user's directories. The text is first sorted into server or file; for a server, libpq
 * extracts the decoded password while the masking functions scan the text themselves, giving both
 * a printable form and the password as typed. That printable form also serves as the store's key
 * in the list of waiting logs, so the masking decides what is written there as well as what is
 * shown. The file checks compare paths and, where both files exist, the files themselves. Nothing
 * here opens a store or connects.
 */
#include "records/results_target.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libpq-fe.h>

namespace mkq::results {
namespace {

constexpr std::string_view kMask = "***";

bool startsWith(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

bool isUrl(std::string_view text) {
  return startsWith(text, "postgresql://") || startsWith(text, "postgres://");
}

// The password as libpq reads it (URL escapes decoded), or empty.
std::string passwordIn(const std::string& connection, bool& understood) {
  // A text libpq cannot parse gives a null list, which is how `understood` becomes false. The list
  // ends at an entry with a null keyword, and the password is copied out before the list that owns
  // it is freed.
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(connection.c_str(), &error);
  PQfreemem(error);
  understood = options != nullptr;
  std::string password;
  for (PQconninfoOption* option = options; option != nullptr && option->keyword != nullptr; ++option)
    if (std::string_view(option->keyword) == "password" && option->val != nullptr) password = option->val;
  PQconninfoFree(options);
  return password;
}

// A URL: the password of user:password@ and any password=... among its
// parameters.
std::string maskedUrl(const std::string& url, std::vector<std::string>* raw) {
  std::string shown = url;
  const std::size_t authority = shown.find("://") + 3;
  const std::size_t query = shown.find('?', authority);
  // The last @ before the parameters ends the user part, so a password with a bare @ in it is
  // masked whole and an @ among the parameters is not mistaken for it.
  const std::size_t at = shown.rfind('@', query == std::string::npos ? std::string::npos : query);
  if (at != std::string::npos && at >= authority) {
    const std::size_t colon = shown.find(':', authority);
    // A colon after the @ belongs to the port: bob@db:5432 stays as it is, while bob:pw@db:5432
    // becomes bob:***@db:5432.
    if (colon != std::string::npos && colon < at) {
      if (raw) raw->push_back(shown.substr(colon + 1, at - colon - 1));
      shown.replace(colon + 1, at - colon - 1, kMask);
    }
  }
  for (std::size_t from = shown.find('?'); from != std::string::npos; from = shown.find('&', from + 1)) {
    if (shown.compare(from + 1, 9, "password=") != 0) continue;
    // `from` is at the ? or &, so the value starts after that one character and the nine of
    // "password=". Replacing it moves only text behind `from`, so the search for the next & stays
    // right.
    const std::size_t value = from + 10;
    const std::size_t end = shown.find('&', value);
    const std::size_t length = (end == std::string::npos ? shown.size() : end) - value;
    if (raw) raw->push_back(shown.substr(value, length));
    shown.replace(value, length, kMask);
  }
  return shown;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Where the value that starts at `i` ends: a plain one at a blank, one in
// single quotes (with \' and \\ inside) after its closing quote.
std::size_t valueEnd(const std::string& text, std::size_t i) {
  if (i < text.size() && text[i] == '\'') {
    for (++i; i < text.size() && text[i] != '\''; ++i)
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
    // A quote that is never closed runs to the end of the text, so the whole rest counts as the
    // value.
    return i < text.size() ? i + 1 : i;
  }
  while (i < text.size() && !isSpace(text[i])) ++i;
  return i;
}

// keyword = value pairs, a value plain or in single quotes (with \' and \\).
std::string maskedPairs(const std::string& text, std::vector<std::string>* raw) {
  std::string shown;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t keyStart = i;
    while (i < text.size() && text[i] != '=' && !isSpace(text[i])) ++i;
    const std::string key = text.substr(keyStart, i - keyStart);
    while (i < text.size() && isSpace(text[i])) ++i;
    // A word without = is copied with the blanks after it, and so are blanks at the very start,
    // where the key is empty.
    if (i >= text.size() || text[i] != '=') {
      shown += text.substr(keyStart, i - keyStart);
      continue;
    }
    ++i;
    while (i < text.size() && isSpace(text[i])) ++i;
    const std::size_t valueStart = i;
    i = valueEnd(text, i);
    std::string value = text.substr(valueStart, i - valueStart);
    if (key == "password") {
      // Kept as written, quotes and backslashes included; the decoded form comes from passwordIn.
      if (raw) raw->push_back(value);
      value = kMask;
    }
    // Blanks around = are dropped, those between pairs kept: host = db password = 'a b' becomes
    // host=db password=***.
    shown += key;
    shown += '=';
    shown += value;
    while (i < text.size() && isSpace(text[i])) shown += text[i++];
  }
  return shown;
}

std::string homeDirectory() {
  // An empty HOME counts as unset; then the user database is asked, and last the current directory
  // is taken.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr)
    return user->pw_dir;
  return ".";
}

// An XDG base directory: the variable where it names an absolute path (the
// standard has a relative one ignored), else the fallback under the home.
std::string baseDirectory(const char* variable, const char* fallback) {
  if (const char* set = std::getenv(variable); set != nullptr && set[0] == '/') return set;
  return homeDirectory() + "/" + fallback;
}

}  // namespace

std::string maskedConnection(const std::string& connection) {
  return isUrl(connection) ? maskedUrl(connection, nullptr) : maskedPairs(connection, nullptr);
}

std::string defaultStorePath() {
  return baseDirectory("XDG_DATA_HOME", ".local/share") + "/807qmk/results.db";
}

std::string defaultPendingPath() {
  return baseDirectory("XDG_STATE_HOME", ".local/state") + "/807qmk/results-pending.jsonl";
}

std::string ownRunLogDirectory() {
  return baseDirectory("XDG_DATA_HOME", ".local/share") + "/807qmk/run-logs";
}

// Decided by the text of the path alone, and only for files directly in the directory, not deeper.
// The writer's catch-up deletes a stored log on a true answer, so widening this widens what gets
// deleted.
bool isOwnRunLog(const std::string& log) {
  const std::filesystem::path directory = std::filesystem::path(ownRunLogDirectory()).lexically_normal();
  return std::filesystem::path(log).lexically_normal().parent_path() == directory;
}

std::string storeFileClash(const ResultsTarget& target,
                           const std::vector<std::pair<std::string, std::string>>& files) {
  if (target.engine != ResultsTarget::Engine::sqlite) return {};
  // The database and the files SQLite keeps beside it.
  std::vector<std::string> store;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) store.push_back(target.location + suffix);
  auto same = [](const std::string& a, const std::string& b) {
    struct stat first {
    }, second{};
    // When both exist, device and inode decide, so links to one file are found under different
    // names. Character devices such as /dev/null are exempt.
    if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0)
      return first.st_dev == second.st_dev && first.st_ino == second.st_ino && !S_ISCHR(first.st_mode);
    std::error_code ignored;
    return std::filesystem::absolute(a, ignored).lexically_normal() ==
           std::filesystem::absolute(b, ignored).lexically_normal();
  };
  for (const auto& [what, path] : files) {
    if (path.empty()) continue;
    for (const std::string& part : store)
      if (same(part, path)) {
        std::string clash = "the results store " + target.shown;
        clash.append(" and the ").append(what).append(" ").append(path).append(" are one file; name two");
        return clash;
      }
  }
  return {};
}

ResultsTarget resultsTargetOf(const std::string& given) {
  ResultsTarget target;
  target.location = given.empty() ? defaultStorePath() : given;
  bool understood = false;
  std::string password;
  // A URL skips the parse here, so its password is fetched further down. A file name with = in it
  // still goes to libpq, which refuses ./a=b.db because ./a is no keyword it knows.
  const bool server =
      isUrl(target.location) || (target.location.find('=') != std::string::npos &&
                                 (password = passwordIn(target.location, understood), understood));
  if (!server) {
    target.shown = target.location;
    std::error_code ignored;
    target.key = std::filesystem::absolute(target.location, ignored).lexically_normal().string();
    return target;
  }
  if (isUrl(target.location)) password = passwordIn(target.location, understood);
  target.engine = ResultsTarget::Engine::postgres;
  std::vector<std::string> raw;
  target.shown =
      isUrl(target.location) ? maskedUrl(target.location, &raw) : maskedPairs(target.location, &raw);
  // Connections that differ only in their password share one key, so logs waiting under the old
  // password are still found after it changes.
  target.key = target.shown;
  if (!password.empty()) target.secrets.push_back(password);
  // The typed form is added only where it differs: p%40w in a URL gives both p@w and p%40w.
  for (std::string& text : raw)
    if (!text.empty() && text != password) target.secrets.push_back(std::move(text));
  return target;
}

}  // namespace mkq::results
