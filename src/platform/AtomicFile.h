#pragma once
// Replacing a file so that a crash or a failed write never leaves it torn or empty: the data
// goes to a temporary file beside the target, which is then renamed over it.
//   WriteFileAtomically("/var/lib/kelvra/TEF/ZuCliSiTef_CliSiTef_001.tef", bytes, true);
// With flushToDisk the temporary file is fsync'ed before the rename and the folder after it.
#include <functional>
#include <string>
#include <string_view>

// Throws std::system_error naming the file when the data cannot be written; the old file is
// then left as it was and the temporary file removed.
void WriteFileAtomically(const std::string& path, std::string_view contents, bool flushToDisk);
// The same for a file that must not exist yet: it appears whole or not at all, and an existing
// file is never replaced (std::system_error with errc::file_exists, the file left as it was).
void CreateFileAtomically(const std::string& path, std::string_view contents, bool flushToDisk);

// Fault injection for tests: the hook runs before each step of the current thread's atomic
// writes and may throw to simulate a failure there. An empty hook removes it.
enum class AtomicWriteStep { Create, Write, Sync, Rename, SyncFolder };
using AtomicWriteHook = std::function<void(AtomicWriteStep)>;
void SetAtomicWriteHookForTesting(AtomicWriteHook hook);
