// The drives that the path and listing fuzzers work on: drive C and D in a temporary
// folder, with a home directory, a sibling whose name begins like it, a twin that
// differs in letter case, a directory outside every home, and symbolic links that lead
// inside, out of the home, out of the drive and nowhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzing {

// Makes the folder and maps the drives, once per process.
void SetUpDrives();

// The host directory of a local directory that exists ("C:\Home\"), links resolved.
std::string CanonicalHost(const std::string& localDirectory);

// Whether a host path stays within the host directory `inside` (canonical, no
// closing slash): its longest existing part, links resolved, lies in it, and the part
// that does not exist yet climbs nowhere (no "." or ".." segment). A link to nowhere
// counts as the link itself, in the last place only.
bool StaysWithin(const std::string& hostPath, const std::string& inside);

// Sets up slot 1 as a logged-in account from a fuzzer's input of at least one byte: the
// first byte chooses confined or not, one of four home directories and drive C or D;
// what follows up to the first line end is the current directory ("/" + it + "/"). The
// rest after that line end is returned (without a line end: all after the first byte,
// and the current directory is the root).
std::string SetAccount(const uint8_t* data, size_t size);

// Stops the process with a message when `condition` fails.
void Check(bool condition, const char* what);

}  // namespace fuzzing
