// Random ids for runs: 128 bits from the system's random source, in the
// UUID form (version 4), so that runs from any number of benches and
// machines can meet in one store without two ever sharing an id.
#pragma once

#include <string>

namespace mkq {

// "3f1c9a0e-5b7d-4e21-9c4a-0d2e8f6b1a77": lowercase, 8-4-4-4-12. Throws
// std::system_error when the system has no random bytes to give.
std::string randomUuid();

}  // namespace mkq
