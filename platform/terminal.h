// The terminal that the program was started from, for what must not be echoed.
#pragma once

#include <string>

namespace platform {

// Writes `prompt` to the controlling terminal and reads one line typed there without
// showing it, its line end dropped. False when the process has no terminal or the
// reading ends without a line.
bool ReadHiddenLine(const std::string& prompt, std::string& line);

// Standard input's first line, its line end ("\n" or "\r\n") dropped; false when standard
// input gives nothing.
bool ReadStandardInputLine(std::string& line);

}  // namespace platform
