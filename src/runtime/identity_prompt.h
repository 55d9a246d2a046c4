// IdentityPrompt: asks the operator on the terminal for each key a unit
// must have and was not given, unit by unit, before any port is touched:
// plain line input as the terminal delivers it (a barcode scanner types
// the label's text and Enter, so scanning the unit's label answers).
#pragma once

#include <string>
#include <vector>

#include "plan/unit_identity.h"

namespace mkq {

// Whether the operator can be asked: standard input and standard error
// are a terminal.
bool canAskOnTerminal();

// Asks for every key in `identities.missing`, reading standard input and
// writing the questions to standard error, and gives each unit its answer.
// 0 once all are given; kExitUsage when the input ended first; 128 + n
// when signal n (Ctrl-C: SIGINT) ended the asking. The terminal's settings
// are never changed.
int askForMissingKeys(UnitIdentities& identities, const std::vector<std::string>& devices);

// The usage error for keys that cannot be asked for: which unit lacks
// which key and how to give it.
std::string missingKeysText(const UnitIdentities& identities, const std::vector<std::string>& devices);

}  // namespace mkq
