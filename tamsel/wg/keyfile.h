// The key file: one private key text, created with owner-only permissions when missing.
#pragma once
#include <string>

#include "tamsel/result.h"

namespace tamsel::wg {

// Reads the key file, or creates it with a new key when it is missing, unreadable or blank.
// A key file readable by group or others is used, with a warning in the log.
Result<std::string> loadOrCreateKey(const std::string& path);

}  // namespace tamsel::wg
