// Path mapping and confinement: an account (confined or not, one of four homes, drive
// C or D) with a current directory and an FTP path from the input. Whatever MapFtpPath
// makes of them, a path that IsWithinHome admits stays, on the disk, inside the home
// of a confined account and inside the drive of every other.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/state.h"
#include "drivefixture.h"
#include "ftp/pathcommands.h"
#include "platform/filesystem.h"

using fuzzing::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::SetUpDrives();
  return 0;
}

// The input: one byte choosing the account, the current directory, a line end, the
// FTP path.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string ftpPath = fuzzing::SetAccount(data, size);

  const Connection& c = Connections[1];
  const std::string mapped = MapFtpPath(ftpPath);
  Check(mapped.size() >= 2 && mapped[0] == c.User.HomeDrive && mapped[1] == ':',
        "a mapped path is on the account's drive");
  if (!IsWithinHome(mapped)) return 0;

  const std::optional<std::string> host = platform::HostPath(mapped);
  Check(host.has_value(), "an admitted path has a host path");
  const std::string view = (c.User.Flags & HomeRoot)
                               ? std::string(1, c.User.HomeDrive) + ":" + FieldText(c.User.HomeDir)
                               : std::string(1, c.User.HomeDrive) + ":\\";
  Check(fuzzing::StaysWithin(*host, fuzzing::CanonicalHost(view)),
        "an admitted path stays inside the account's view");
  return 0;
}
