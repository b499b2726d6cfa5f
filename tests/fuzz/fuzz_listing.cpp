// The LIST argument rule: a LIST line from the input (options, a directory, a name or
// a pattern) for an account chosen by the input's first byte. The directory that the
// listing then searches lies inside the account's view, and so does every entry found.
#include <QFileInfo>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/state.h"
#include "drivefixture.h"
#include "ftp/interpreter.h"
#include "ftp/listing.h"
#include "ftp/pathcommands.h"
#include "platform/filesystem.h"

using fuzzing::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::SetUpDrives();
  return 0;
}

// The input: one byte choosing the account, the current directory, a line end, the
// rest of the LIST line after its verb.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string argument = fuzzing::SetAccount(data, size);
  Connection& c = Connections[1];
  c.TransferKind = (data[0] & 16) ? TransferNlst : TransferList;
  Server.CommandLine = "LIST" + argument + "\r\n";

  const std::string searchPath = ListingSearchPath(CommandArgument());
  Check(searchPath.size() >= 2 && searchPath[0] == c.User.HomeDrive && searchPath[1] == ':',
        "a search path is on the account's drive");
  StartListing(searchPath);
  if (c.ListingText.empty()) {
    c.Search.FindClose();
    return 0;
  }
  const std::string view = (c.User.Flags & HomeRoot)
                               ? std::string(1, c.User.HomeDrive) + ":" + FieldText(c.User.HomeDir)
                               : std::string(1, c.User.HomeDrive) + ":\\";
  const std::string inside = fuzzing::CanonicalHost(view);
  const size_t separator = searchPath.find_last_of("\\/");
  const std::optional<std::string> directory =
      platform::HostPath(searchPath.substr(0, separator + 1));
  Check(directory.has_value() && fuzzing::StaysWithin(*directory, inside),
        "a listed directory lies inside the account's view");
  int entries = 0;
  do {
    Check(c.ListingText.size() >= 2 &&
              c.ListingText.compare(c.ListingText.size() - 2, 2, "\r\n") == 0,
          "a listing line ends with CR LF");
    const QString entry = QString::fromStdString(*directory + "/" + c.SearchEntry.name);
    Check(QFileInfo(entry).exists() || QFileInfo(entry).isSymLink(),
          "a listed entry is an entry of that directory");
    c.ListingText = FormatListingLine(c.SearchEntry) + "\r\n";
  } while (++entries < 100 && c.Search.FindNext(c.SearchEntry));
  c.Search.FindClose();
  c.ListingText.clear();
  return 0;
}
