// ResultsTarget: where the results go, from what `--results` names (a file,
// a libpq connection string or a postgresql:// URL) or, when it names
// nothing, the file in the user's data directory. Knows how to name the
// store in a message without its password, and where the list of logs
// waiting for the store is kept.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace mkq::results {

struct ResultsTarget {
  enum class Engine { sqlite, postgres };
  Engine engine = Engine::sqlite;
  std::string location;  // the path, or the connection string as given
  std::string shown;     // for every message: the path, or the connection with its password masked
  std::vector<std::string> secrets;  // what never appears in a message: the password as given and decoded
  // The store in the list of logs waiting for it: the absolute path, or
  // the masked connection.
  std::string key;
};

// `given` empty: the default file. A text that starts with postgresql:// or
// postgres://, or that libpq reads as a connection string (keyword=value),
// is a server; anything else is a file ("./a=b.db" for a file with "=").
ResultsTarget resultsTargetOf(const std::string& given);

// $XDG_DATA_HOME/807qmk/results.db, else ~/.local/share/807qmk/results.db.
std::string defaultStorePath();
// $XDG_STATE_HOME/807qmk/results-pending.jsonl, else under ~/.local/state.
std::string defaultPendingPath();

// Where a plan run keeps its objects for the store's sake when the user
// named no log that can be read back: $XDG_DATA_HOME/807qmk/run-logs, else
// under ~/.local/share. Such a log goes once every object in it is stored.
std::string ownRunLogDirectory();
// `log` is one of those (as a path, the way the list of waiting logs has it).
bool isOwnRunLog(const std::string& log);

// Why the store's file is one of `files` (what each is, and its path: the
// plan, the log, the trace, the JUnit file, ...), for a usage error; an
// empty text when it is none of them, or the store is a server. A file
// that is not there yet is compared by its absolute name.
std::string storeFileClash(const ResultsTarget& target,
                           const std::vector<std::pair<std::string, std::string>>& files);

// A connection string or URL with the password replaced by ***.
std::string maskedConnection(const std::string& connection);

}  // namespace mkq::results
