// Putting a whole log into the store: every object of its plan runs, in
// transactions of many objects each (tried again at once when two writers
// met in a deadlock), each line that cannot be read named with its number.
// What `807qmk-results import` and `sync` do, and what a plan run's start
// will do to catch up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "records/results_store.h"

namespace mkq::results {

// Objects per transaction in an import: enough that a commit's wait for
// the disk is spread thin, few enough that a failure costs little.
inline constexpr std::size_t kImportBatch = 2000;

struct ImportFigures {
  std::int64_t objects = 0;   // of plan runs, read
  std::int64_t added = 0;     // new to the store
  std::int64_t dialogue = 0;  // objects of the dialogue's runs, which the store does not keep
  std::int64_t problems = 0;  // lines that could not be read or stored
  std::uint64_t bytes = 0;    // of the log read, every object in them stored
  bool stopped = false;       // asked to stop before the log's end
};

// How much of a log an import takes, and when it is to stop early.
struct ImportBounds {
  std::size_t batch = kImportBatch;
  // The lines that begin before this byte: a live run's log up to where
  // that run began, the run storing the rest itself.
  std::uint64_t upTo = std::numeric_limits<std::uint64_t>::max();
  // Looked at between transactions: once true, what is read is committed
  // and the import ends, `stopped`.
  const std::atomic<bool>* stop = nullptr;
};

// "line 12: not JSON ...": what is wrong with one line of the log.
using ProblemSink = std::function<void(const std::string& message)>;

// Stores every object of the log at `path`. Throws StoreError when the
// store fails (what was committed stays; storing it again is harmless),
// std::system_error when the log cannot be opened or read.
ImportFigures importLog(ResultsStore& store, const std::string& path, const ProblemSink& problem,
                        const ImportBounds& bounds = ImportBounds());

// One transaction of objects, tried again at once when it lost a deadlock
// to another writer; the count of them that were new.
std::int64_t storeObjects(ResultsStore& store, const std::vector<StoreObject>& objects);

}  // namespace mkq::results
