// The results store's schema: its versions, each the SQL that carries a
// store from the version before to it, applied in order when a store is
// opened. A store says which versions it has in its table results_schema;
// one without that table is one of ours only while it is empty, and one of
// a newer version than this program knows is left alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records/results_db.h"

namespace mkq::results {

struct Migration {
  int version;           // 1 for the first; each the one before it plus one
  std::string_view sql;  // statements for both engines, separated by ';'
};

// The schema's versions, oldest first. doc/results.md describes the newest.
const std::vector<Migration>& schemaMigrations();
// The version this program writes.
int schemaVersion();

// What opening found and did.
struct SchemaState {
  int found = 0;    // the store's version when it was opened (0: a new store)
  int version = 0;  // its version now
};

// Makes `db` a store of the newest version of `migrations`, creating it when
// it is empty; safe when several clients do so at once. `write`: false for a
// store only read, which is then never made; an older one is carried
// forward where it can be written, and refused, saying so, where not.
// Throws a StoreError (unusable) for a database that is not a store of
// ours or is of a newer version.
SchemaState prepareSchema(ResultsDb& db, bool write, std::string_view programVersion,
                          const std::vector<Migration>& migrations = schemaMigrations());

}  // namespace mkq::results
