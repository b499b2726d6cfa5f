// The framing of a control connection's input: the input's bytes arrive in reads whose
// sizes the first byte chooses; each complete line is taken as the interpreter takes
// it, Telnet-stripped and cut into its two arguments.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/state.h"
#include "drivefixture.h"
#include "ftp/commandline.h"
#include "ftp/interpreter.h"

using fuzzing::Check;

namespace {

void CheckLine(const std::string& taken, const std::string& consumed) {
  Check(!consumed.empty() && consumed.back() == '\n', "a line is taken only at its end");
  if (taken.size() == 1 && taken[0] == '\0') return;  // too long, refused
  if (taken.empty()) return;
  Check(taken.size() >= 2 && taken.compare(taken.size() - 2, 2, "\r\n") == 0,
        "a line ends with CR LF");
  Check(taken.size() <= MaxCommandLine + 2, "a line is at most the limit");
  const std::string text = taken.substr(0, taken.size() - 2);
  Check(text.find('\0') == std::string::npos && text.find('\n') == std::string::npos,
        "a line holds no zero byte and no line feed");
  // The text is the start of the last line consumed.
  const size_t start = consumed.find_last_of('\n', consumed.size() - 2);
  const std::string raw = consumed.substr(start == std::string::npos ? 0 : start + 1);
  Check(raw.compare(0, text.size(), text) == 0, "a line's text is what arrived");

  std::string line = taken;
  StripTelnet(line);
  Check(line.empty() || static_cast<unsigned char>(line[0]) != 255, "no IAC is left in front");
  Check(taken.find(line) != std::string::npos, "stripping only cuts");
  Check(static_cast<unsigned char>(taken[0]) != 255 || line.size() <= 999,
        "a line that began with Telnet pairs keeps at most 999 bytes");
  Server.CommandLine = line;
  const std::string argument = CommandArgument();
  if (!argument.empty())
    Check(line.size() == 7 + argument.size() && line.compare(5, argument.size(), argument) == 0,
          "CommandArgument is the line from its sixth character, without its end");
  const std::string afterSpace = ArgumentAfterSpace();
  if (!afterSpace.empty()) {
    const size_t blank = line.find(' ');
    Check(blank != std::string::npos && blank + 1 + afterSpace.size() + 2 == line.size() &&
              line.compare(blank + 1, afterSpace.size(), afterSpace) == 0,
          "ArgumentAfterSpace follows the first blank, without the line end");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Reads of 1 to 64 bytes, or of 4096 (the receive's limit); a long line may be
  // being skipped when the input starts.
  const size_t readSize = (data[0] & 0x40) ? MaxCommandLine : (data[0] & 0x3F) + 1u;
  Connection c;
  c.DiscardingLongLine = (data[0] & 0x80) != 0;
  std::string line;
  for (size_t at = 1; at < size; at += readSize) {
    c.PendingInput.append(reinterpret_cast<const char*>(data) + at, std::min(readSize, size - at));
    for (;;) {
      const std::string before = c.PendingInput;
      if (!TakeLine(c, line)) {
        // Only the end of a line being skipped may have gone.
        Check(c.PendingInput.find('\n') == std::string::npos &&
                  before.compare(before.size() - c.PendingInput.size(), std::string::npos,
                                 c.PendingInput) == 0,
              "nothing is taken without a line end");
        break;
      }
      const size_t used = before.size() - c.PendingInput.size();
      Check(before.compare(used, std::string::npos, c.PendingInput) == 0,
            "a line is taken from the front");
      CheckLine(line, before.substr(0, used));
    }
  }
  return 0;
}
