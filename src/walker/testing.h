#pragma once
#include <string>

namespace walker {

/// Called by FindFiles right after a folder's entries have been read and before any of them
/// is examined, with the folder's path: lets a test change the tree at that moment.
using ListedHook = void (*)(const std::string& folder);
/// Installs the hook (nullptr removes it). For tests only; not thread-safe.
void SetListedHookForTesting(ListedHook hook);

}  // namespace walker
