// File transfers. A download is pumped from the data socket's write-ready events: the
// file's bytes go from its current position to the socket until the socket would
// block, and the next event goes on from there; an upload is written as each read-ready
// event delivers it and ends when the client closes the data connection. A transfer
// owns its file and an upload its buffer (unique pointers in the connection record), so
// each is released exactly once however the transfer ends. A failed transfer is never
// reported as complete.
//
// The copy itself, the system's sendfile or the receives and the file's writes (and the
// TLS records of a protected data connection), runs on a worker thread, one block of a
// few MiB at a time (platform/sockets.h): the pump starts a block where it would have
// made the calls, and the block's end, an event, counts its bytes and goes on as the
// calls' results would have made it go on. Everything else stays here: every count,
// reply, log line and window update, in the same order. A handler that is about to
// touch a transfer settles its block first (SettleTransferCopy), so that it finds the
// transfer as the calls made so far have left it and no worker uses what it changes.
#include "ftp/transfers.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include "core/console.h"
#include "core/log.h"
#include "core/release.h"
#include "core/transferlog.h"
#include "ftp/commands.h"
#include "ftp/controlchannel.h"
#include "ftp/datachannel.h"
#include "ftp/extensions.h"
#include "ftp/interpreter.h"
#include "ftp/pathcommands.h"
#include "ftp/ratelimit.h"
#include "ftp/security.h"
#include "ftp/transferstatus.h"
#include "platform/filesystem.h"

namespace {

const char* const TransferComplete = "226 Transfer complete.";
const char* const ReadFailed = "451 Error reading input file";
const char* const WriteFailed = "451 Error writing file";
const char* const NotOpened = "550 File could not be opened";
const char* const NotCreated = "550 File could not be created";
const char* const NoDownloads = "550 No access for file downloads";
const char* const NoUploads = "550 No access for file uploads";
const char* const NoPathAccess = "550 No access to that path";
const char* const NoSuchFile = "501 File does not exist";
const char* const DataAlreadyOpen = "125 Data connection already open - starting transfer.";
const char* const RestartBeyondEnd = "554 Restart offset beyond end of file";

constexpr int UniqueNumbers = 100000;  // STOU names FTP0.DAT to FTP99999.DAT
constexpr int RandomUniqueTries = 64;  // then the numbers are tried in turn

// While a transfer runs, its window's byte count is redrawn at most this often, and
// always when it ends (a download's count by the reply that ends it): a label that
// changes at every one of thousands of socket events a second costs more than the
// transfer itself.
constexpr auto CountRedrawInterval = std::chrono::milliseconds(100);

// Whether a count last drawn at `shown` is due to be drawn again; if so, now is its time.
bool RedrawDue(std::chrono::steady_clock::time_point& shown, bool always) {
  const auto now = std::chrono::steady_clock::now();
  if (!always && now - shown < CountRedrawInterval) return false;
  shown = now;
  return true;
}

void ShowBytesIn(Connection& c, bool always) {
  if (!c.ConnWindow || !RedrawDue(c.BytesInShownAt, always)) return;
  c.ConnWindow->SetBytesIn(c.BytesIn);
  if (c.TransferKind == TransferUpload) ShowTransferMoved(c);
}

// An upload receives into a buffer of its own, larger than a download's block, and at
// each read event takes what waits on the socket, up to UploadBytesPerEvent (then the
// other connections get their turn and the next read event goes on): the receives fill
// the buffer and each full buffer is written at once, in whole pages, and what the
// event gathered is written before it ends. So the file always holds every byte
// received, and the event loop, the receives and the file's writes are passed much
// less often than once per 32767 bytes.
constexpr int UploadBufferSize = 1024 * 1024;
constexpr int64_t UploadBytesPerEvent = 4 * 1024 * 1024;

// A block of a copy moves at most this many bytes, and runs for at most a twentieth of a
// second (platform::CopyBlockTime): a block's end (one event) costs little beside
// them, a transfer whose socket never waits goes on while the loop is busy with a window,
// and it still yields to the rate limit and to the byte counts at least once per block
// (ABOR and a close stop a block at once). A download hands the file's bytes to the data
// socket without copying them through a buffer of its own (the system's sendfile).
constexpr int64_t CopyBytesPerBlock = 64 * 1024 * 1024;

// The block that has ended, or that a handler settles, is done with: its bytes are
// counted as the calls that moved them would have counted them. The pump acts on how it
// ended at its end's event.
void CollectCopy(Connection& c) {
  const SOCKET socket = std::exchange(c.Copy.socket, 0);
  platform::CopyResult r;
  if (!platform::CollectCopy(c.Copy.block, r)) return;
  c.Copy.ended = true;
  c.Copy.endedBlock = c.Copy.block;
  c.Copy.endedSocket = socket;
  c.Copy.result = r;
  c.TransferBytes += r.moved;
  c.Logged.bytes += r.moved;
  if (c.Copy.download) {
    PacedMoved(c, Server.MaxDownloadRate, r.moved);
    c.BytesOut += r.moved;
    if (r.moved > 0 && c.ConnWindow && RedrawDue(c.BytesOutShownAt, false)) {
      c.ConnWindow->SetBytesOut(c.BytesOut);
      ShowTransferMoved(c);
    }
  } else {
    if (r.writeFailed) c.UploadFailed = true;
    PacedMoved(c, Server.MaxUploadRate, r.moved);
    if (r.moved > 0) {
      c.BytesIn += r.moved;
      ShowBytesIn(c, false);
    }
  }
}

// The transfer no longer goes on from a block that has ended.
void ForgetCopy(Connection& c) {
  SettleTransferCopy(c);
  c.Copy.ended = false;
}

void BlockEnded(int slot, uint64_t occupant, uint64_t block);

// Starts a block of the copy on `socket`: `limit` bytes at most. False when none could
// be started (the last error says why).
bool StartCopyBlock(Connection& c, SOCKET socket, bool download, int64_t limit) {
  const int slot = Server.CurrentSlot;
  const uint64_t occupant = c.Serial;
  const platform::CopyEnded ended = [slot, occupant](uint64_t block) {
    BlockEnded(slot, occupant, block);
  };
  uint64_t block;
  if (download) {
    // The file's end is the end of the data: the client has it with the last bytes.
    block = platform::StartSendingFile(socket, *c.FileHandle, limit, ended, true);
  } else {
    // A file that ABOR closed, or whose write failed, gets nothing more: the data is
    // only counted.
    platform::File* file = c.UploadFailed ? nullptr : c.FileHandle.get();
    block = platform::StartReceivingFile(socket, file, c.TransferBuffer->data(),
                                         static_cast<int>(c.TransferBuffer->size()), limit, ended);
  }
  if (block == 0) return false;
  c.Copy.ended = false;
  c.Copy.socket = socket;
  c.Copy.block = block;
  c.Copy.download = download;
  return true;
}

// Hands a newly opened file to the connection's transfer: a file and a buffer still
// held from an earlier transfer are released first. Only an upload has a buffer.
void InstallTransferFile(Connection& c, std::unique_ptr<platform::File> file, bool upload) {
  ForgetCopy(c);
  c.FileHandle = std::move(file);
  c.TransferBuffer.reset();
  if (upload) c.TransferBuffer = std::make_unique<std::vector<char>>(UploadBufferSize);
  c.BlockLength = 0;
  c.BlockPending = 0;
}

// A file's name as the client sees it: its FTP path from the root of the client's view,
// a relative name taken in the current directory, "." and ".." worked out (never above
// the root), either separator taken, and a drive prefix dropped as the mapping drops it.
std::string ClientFileName(const Connection& c, const std::string& argument) {
  std::string joined = argument.size() >= 2 && argument[1] == ':' ? argument.substr(2) : argument;
  std::replace(joined.begin(), joined.end(), '\\', '/');
  if (joined.empty() || joined[0] != '/') joined = c.CurrentDir + joined;
  std::vector<std::string_view> segments;
  const std::string_view path(joined);
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string name;
  for (const std::string_view segment : segments) (name += '/') += segment;
  return name.empty() ? std::string("/") : name;
}

// Opens a download's file for reading, shared with other readers; nullptr when it
// cannot be opened (no permission, held by an upload).
std::unique_ptr<platform::File> OpenDownloadFile(const std::string& path) {
  return platform::File::Open(path, platform::File::Mode::ReadShared, ViewRoot());
}

// Opens an upload's file, shared with nobody: APPE writes at the end of the file and
// creates it when missing; STOR and STOU replace it. A restarted upload (REST) keeps the
// file's first `offset` bytes and writes from there.
std::unique_ptr<platform::File> OpenUploadFile(const std::string& path, bool append,
                                               int64_t offset) {
  if (offset == 0)
    return platform::File::Open(
        path,
        append ? platform::File::Mode::AppendExclusive : platform::File::Mode::CreateExclusive,
        ViewRoot());
  std::unique_ptr<platform::File> file =
      platform::File::Open(path, platform::File::Mode::WriteExclusive, ViewRoot());
  if (!file || file->Size() < offset || !file->Truncate(offset) || !file->Seek(offset))
    return nullptr;
  return file;
}

// Ends the download with `reply`: the file and the buffer are released, its data
// connection closed.
void EndDownload(Connection& c, const std::string& reply) {
  ForgetCopy(c);
  // A download whose file ABOR closed stopped short, whatever the reply says.
  const TransferOutcome outcome = reply == ReadFailed ? TransferOutcome::Failed
                                  : reply != TransferComplete || !c.FileHandle
                                      ? TransferOutcome::Aborted
                                      : TransferOutcome::Completed;
  EndTransferRecord(c, reply == TransferComplete && c.FileHandle);
  ResetPace(c);
  if (c.FileHandle) c.FileHandle->Close();
  c.FileHandle.reset();
  c.TransferBuffer.reset();
  c.BlockLength = 0;
  c.BlockPending = 0;
  CloseTransferConnection(c);
  if (c.ConnWindow && RedrawDue(c.BytesOutShownAt, true)) c.ConnWindow->SetBytesOut(c.BytesOut);
  ShowTransferEnded(c, outcome);
  SendReplyLine(c.ControlSocket, reply);
  if (reply == TransferComplete) WriteInformationalLog("Transfer completed");
  c.TransferKind = TransferNone;
}

// Ends the download whose data socket could not take its bytes: logged, and 426.
void EndDownloadOnSendFailure(Connection& c, SOCKET socket) {
  ReportError(SocketFailure, "Error Writing To Server On Data Socket " + std::to_string(socket));
  EndDownload(c, TransferAborted);
}

// Writes the upload's gathered bytes to its file. After a failed write nothing more is
// written: later data would land at the wrong place. The completion reports the failure.
void WriteGathered(Connection& c, int32_t gathered) {
  if (gathered == 0 || !c.FileHandle || c.UploadFailed) return;
  if (c.FileHandle->Write(c.TransferBuffer->data(), gathered) != gathered) c.UploadFailed = true;
}

// Receives what waits on a data socket, at most `limit` bytes (or until it would block,
// is closed or fails); the count received. Data that arrives while no upload runs lands
// in the scratch buffer: it is only counted.
int64_t ReceiveWaiting(Connection& c, SOCKET socket, int64_t limit) {
  const bool uploading = c.TransferKind == TransferUpload && c.TransferBuffer;
  if (!uploading && Server.ScratchBuffer.size() < static_cast<size_t>(TransferBlockSize))
    AllocateBuffers();
  char* const buffer = uploading ? c.TransferBuffer->data() : Server.ScratchBuffer.data();
  const int32_t capacity =
      uploading ? static_cast<int32_t>(c.TransferBuffer->size()) : TransferBlockSize;
  int64_t total = 0;
  int32_t gathered = 0;
  while (total < limit) {
    const int room = static_cast<int>(std::min<int64_t>(capacity - gathered, limit - total));
    const int got = platform::recv(socket, buffer + gathered, room, 0);
    if (got <= 0) break;
    total += got;
    if (uploading) gathered += got;
    if (gathered == capacity) {
      WriteGathered(c, gathered);
      gathered = 0;
    }
  }
  WriteGathered(c, gathered);
  if (total > 0) {
    c.BytesIn += total;
    if (uploading) c.TransferBytes += total;
    if (uploading) c.Logged.bytes += total;
    ShowBytesIn(c, !uploading);
  }
  return total;
}

// Which numbers n the entries named FTP<n>.DAT of a directory stand for (letters in any
// case, n from 0 to 99999 without leading zeros), whatever the entries are: one reading of
// a crowded directory in place of a look-up for each number.
std::vector<bool> ListedUniqueNumbers(const std::string& directory) {
  std::vector<bool> listed(UniqueNumbers, false);
  platform::ForEachMatchingName(
      directory, "FTP*.DAT",
      [&listed](std::string_view name) {
        if (name.size() < 8 || name.size() > 12) return;
        const std::string digits(name.substr(3, name.size() - 7));
        if (!IsDigits(digits) || (digits.size() > 1 && digits[0] == '0')) return;
        listed[static_cast<size_t>(std::stoi(digits))] = true;
      },
      ViewRoot());
  return listed;
}

// The unique name of STOU: a file in the current directory named FTP, a number from 0
// to 99999 and .DAT, at which nothing exists. Empty when every name is taken.
std::string UniqueUploadPath(const Connection& c) {
  static std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<int> draw(0, UniqueNumbers - 1);
  auto pathOf = [&c](int number) {
    return MapFtpPath(c.CurrentDir + "FTP" + std::to_string(number) + ".DAT");
  };
  auto taken = [](const std::string& path) {
    return platform::FileExists(path, ViewRoot()) || platform::DirectoryExists(path, ViewRoot());
  };
  for (int i = 0; i < RandomUniqueTries; ++i) {
    const std::string path = pathOf(draw(engine));
    if (!taken(path)) return path;
  }
  // A directory this full is read once, and the numbers that it does not list are tried
  // in turn from a random start.
  const std::vector<bool> listed = ListedUniqueNumbers(MapFtpPath(c.CurrentDir));
  const int start = draw(engine);
  for (int i = 0; i < UniqueNumbers; ++i) {
    const int number = (start + i) % UniqueNumbers;
    if (listed[static_cast<size_t>(number)]) continue;
    const std::string path = pathOf(number);
    if (!taken(path)) return path;
  }
  return {};
}

enum class UploadKind { Store, Append, Unique };

// An upload's refusal: RFC 959 gives STOR and STOU no 550, and they carry its 553 while
// the extensions are on; APPE keeps 550.
std::string UploadRefusal(const char* reply, UploadKind kind) {
  return kind == UploadKind::Append ? reply : WithRfcCode("553", reply);
}

// The part of an upload command once its data connection can be had: the file and the
// 150 reply, or a refusal in Reply. `name` is the file as the client named it (STOU's is
// the one chosen here).
bool BeginUpload(const std::string& path, const std::string& name, UploadKind kind,
                 int64_t offset) {
  Connection* c = CurrentConnection();
  if (c == nullptr) return false;
  std::string target = path;
  // STOU's name is chosen again if something took it while the connect waited.
  if (kind == UploadKind::Unique &&
      (platform::FileExists(target, ViewRoot()) || platform::DirectoryExists(target, ViewRoot())))
    target = UniqueUploadPath(*c);
  WriteInformationalLog((kind == UploadKind::Unique ? "Storing unique file: " : "Storing file: ") +
                        target);
  if (offset > 0) WriteInformationalLog("Restarting at byte " + std::to_string(offset));
  std::unique_ptr<platform::File> file =
      target.empty() ? nullptr : OpenUploadFile(target, kind == UploadKind::Append, offset);
  if (!file) {
    Server.Reply = UploadRefusal(NotCreated, kind);
    TearDownDataChannel(*c);
    return false;
  }
  InstallTransferFile(*c, std::move(file), true);
  c->UploadFailed = false;
  c->TransferKind = TransferUpload;
  ShowTransferStarted(*c, target, -1, offset);
  if (kind == UploadKind::Unique) {
    // The unique file lies in the current directory: its name is the last segment.
    const size_t separator = target.find_last_of("\\/");
    BeginTransferRecord(*c, ClientFileName(*c, target.substr(separator + 1)), true);
  } else {
    BeginTransferRecord(*c, name, true);
  }
  ResetPace(*c);
  Server.Reply = "150 Ready for transfer";
  return false;
}

// The part of an upload command after its checks.
bool StartUpload(const std::string& path, const std::string& name, UploadKind kind,
                 int64_t offset = 0) {
  return StartDataConnection(
      [path, name, kind, offset] { return BeginUpload(path, name, kind, offset); });
}

// The part of RETR once its data connection can be had: the 150 reply, or the 125 line
// and the first blocks at once on a passive connection that stands.
bool BeginDownload(const std::string& path, const std::string& name, int64_t offset,
                   std::unique_ptr<platform::File> file) {
  Connection* c = CurrentConnection();
  if (c == nullptr) return false;
  WriteInformationalLog("Sending file: " + path);
  if (offset > 0) WriteInformationalLog("Restarting at byte " + std::to_string(offset));
  Server.Reply = "150 File follows";
  InstallTransferFile(*c, std::move(file), false);
  c->TransferKind = TransferRetr;
  ShowTransferStarted(*c, path, c->FileHandle->Size(), offset);
  BeginTransferRecord(*c, name, false);
  ResetPace(*c);
  if (!DataChannelOpen()) return false;
  SendReplyLine(c->ControlSocket, DataAlreadyOpen);
  SendFileBlocks(c->Data.AcceptedDataSocket());
  return true;
}

}  // namespace

void CommandRETR(CommandRun& run) {
  Connection* c = CurrentConnection();
  if (c == nullptr) return;
  const int64_t offset = TakeRestartOffset(*c);
  const std::string path = MapFtpPath(CommandArgument());
  if (!(c->User.Flags & AllowDownload)) {
    Server.Reply = NoDownloads;
    return;
  }
  // The file is opened before any data connection is made, so that a file that cannot
  // be read is refused without one. A running transfer is replaced only from here on.
  // The open resolves the path within the view as the existence check does: only a
  // file that cannot be opened is looked for again, to tell which refusal it gets.
  std::unique_ptr<platform::File> file = OpenDownloadFile(path);
  if (!file) {
    Server.Reply =
        platform::FileExists(path, ViewRoot()) && IsWithinHome(path) ? NotOpened : NoSuchFile;
    return;
  }
  // A restarted download (REST) sends the file from the byte the client names.
  if (offset > 0 && (file->Size() < offset || !file->Seek(offset))) {
    Server.Reply = RestartBeyondEnd;
    return;
  }
  // The file waits with the command while the connect runs.
  auto opened = std::make_shared<std::unique_ptr<platform::File>>(std::move(file));
  const std::string name = ClientFileName(*c, CommandArgument());
  run.ended = StartDataConnection([path, name, offset, opened] {
    return BeginDownload(path, name, offset, std::move(*opened));
  });
}

namespace {

// STOR, or APPE with `append`.
void StoreFile(CommandRun& run, bool append) {
  Connection* c = CurrentConnection();
  if (c == nullptr) return;
  const int64_t offset = TakeRestartOffset(*c);
  const std::string path = MapFtpPath(CommandArgument());
  const UploadKind kind = append ? UploadKind::Append : UploadKind::Store;
  if (!(c->User.Flags & AllowUpload)) {
    Server.Reply = UploadRefusal(NoUploads, kind);
    return;
  }
  if (!IsWithinHome(path)) {
    Server.Reply = UploadRefusal(NoPathAccess, kind);
    return;
  }
  // A restarted upload continues a file that holds at least the bytes before it.
  platform::FindData stored;
  if (offset > 0 && (!platform::DescribePath(path, stored, ViewRoot()) ||
                     (stored.attributes & platform::faDirectory) || stored.size < offset)) {
    Server.Reply = RestartBeyondEnd;
    return;
  }
  run.ended = StartUpload(path, ClientFileName(*c, CommandArgument()), kind, offset);
}

}  // namespace

void CommandSTOR(CommandRun& run) { StoreFile(run, false); }

void CommandAPPE(CommandRun& run) { StoreFile(run, true); }

void CommandSTOU(CommandRun& run) {
  Connection* c = CurrentConnection();
  if (c == nullptr) return;
  TakeRestartOffset(*c);  // a new file has nothing to restart
  if (!(c->User.Flags & AllowUpload)) {
    Server.Reply = UploadRefusal(NoUploads, UploadKind::Unique);
    return;
  }
  const std::string path = UniqueUploadPath(*c);
  if (path.empty()) {
    Server.Reply = UploadRefusal(NotCreated, UploadKind::Unique);
    return;
  }
  if (!IsWithinHome(path)) {
    Server.Reply = UploadRefusal(NoPathAccess, UploadKind::Unique);
    return;
  }
  run.ended = StartUpload(path, std::string(), UploadKind::Unique);
}

void SendFileBlocks(SOCKET socket) {
  Connection* c = CurrentConnection();
  if (c == nullptr || c->TransferKind != TransferRetr) return;
  if (c->Copy.socket != 0) return;  // a block runs: its end goes on
  if (!c->FileHandle) {
    // A file closed by ABOR ends the download as at its end; ABOR has answered.
    ReportError(OtherFailure, "Error reading input file ");
    EndDownload(*c, TransferComplete);
    return;
  }
  // The rate limit's step: how many bytes may this block send now; none, and the pump
  // goes on when the next may.
  const int64_t allowed = PacedBytes(*c, Server.MaxDownloadRate, CopyBytesPerBlock, socket);
  if (allowed == 0) return;
  if (!StartCopyBlock(*c, socket, true, allowed)) EndDownloadOnSendFailure(*c, socket);
}

void ReceiveUploadData(SOCKET socket) {
  Connection* c = CurrentConnection();
  if (c == nullptr) return;
  if (c->Copy.socket != 0) return;  // a block runs: its end goes on
  if (c->TransferKind != TransferUpload || !c->TransferBuffer) {
    ReceiveWaiting(*c, socket, UploadBytesPerEvent);
    return;
  }
  // The rate limit's step: how many bytes may be taken now; none, and the receive goes
  // on when the next may (the data waits with the system, which holds the client back).
  const int64_t allowed = PacedBytes(*c, Server.MaxUploadRate, CopyBytesPerBlock, socket);
  if (allowed == 0) return;
  // A block that cannot start is a receive that failed: nothing changes.
  StartCopyBlock(*c, socket, false, allowed);
}

void CompleteUpload() {
  Connection* c = CurrentConnection();
  if (c == nullptr || c->TransferKind != TransferUpload) return;
  ForgetCopy(*c);
  const SOCKET socket =
      c->Data.AcceptedDataSocket() != 0 ? c->Data.AcceptedDataSocket() : c->Data.ServerDataSocket();
  if (socket != 0)
    while (ReceiveWaiting(*c, socket, UploadBytesPerEvent) > 0) {
    }
  // A TLS upload that ends without the TLS close may have been cut off: it failed.
  const bool cut = socket != 0 && !DataClosedCleanly(socket);
  bool failed = c->UploadFailed;
  // A file that ABOR has closed is no failure: the data after it was discarded. It is
  // no complete upload either.
  const bool stopped = !c->FileHandle;
  if (c->FileHandle && !c->FileHandle->Close()) failed = true;
  c->FileHandle.reset();
  c->TransferBuffer.reset();
  c->UploadFailed = false;
  c->TransferKind = TransferNone;
  ShowBytesIn(*c, true);
  ShowTransferEnded(*c, cut || stopped ? TransferOutcome::Aborted
                        : failed       ? TransferOutcome::Failed
                                       : TransferOutcome::Completed);
  EndTransferRecord(*c, !cut && !failed && !stopped);
  ResetPace(*c);
  SendReplyLine(c->ControlSocket, cut ? TransferAborted : failed ? WriteFailed : TransferComplete);
}

void SettleTransferCopy(Connection& c) {
  if (c.Copy.socket != 0) CollectCopy(c);
}

namespace {

// A download's block has ended: the pump goes on as the calls' last result says.
void DownloadBlockEnded(Connection& c, SOCKET socket, const platform::CopyResult& r) {
  if (r.stopped) {  // its limit reached, or settled: the next block
    SendFileBlocks(socket);
    return;
  }
  if (r.last < 0 && r.error == platform::WSAEWOULDBLOCK) return;  // the write event goes on
  // A file closed by ABOR since the block's last call: as ABOR before that call.
  if (!c.FileHandle) {
    SendFileBlocks(socket);
    return;
  }
  if (r.last == 0) {
    EndDownload(c, TransferComplete);
    return;
  }
  platform::WSASetLastError(r.error);
  if (r.error == platform::WSAEFAULT) {
    ReportError(OtherFailure, "Error reading input file ");
    EndDownload(c, ReadFailed);
  } else {
    EndDownloadOnSendFailure(c, socket);
  }
}

// The event of a block's end. The block is collected here unless a handler settled it
// before; the pump then goes on, unless the transfer has ended or changed meanwhile.
void BlockEnded(int slot, uint64_t occupant, uint64_t block) {
  Connection& c = Connections[slot];
  const bool ours = c.ControlSocket != 0 && c.Serial == occupant;
  if (ours && c.Copy.socket != 0 && c.Copy.block == block) {
    CollectCopy(c);
  } else {
    platform::CopyResult gone;  // settled before, or its connection has gone
    platform::CollectCopy(block, gone);
  }
  if (!ours || !c.Copy.ended || c.Copy.endedBlock != block) return;
  c.Copy.ended = false;
  const SOCKET socket = c.Copy.endedSocket;
  const platform::CopyResult r = c.Copy.result;
  if (socket == 0 || (socket != c.Data.AcceptedDataSocket() && socket != c.Data.ServerDataSocket()))
    return;
  Server.CurrentSlot = slot;
  // Bytes moved: the transfer is not idle, as its socket's events would have told.
  if (r.moved > 0 && c.IdleMinutes != Server.IdleTimeout) ResetIdleCount(c);
  if (c.Copy.download && c.TransferKind == TransferRetr)
    DownloadBlockEnded(c, socket, r);
  else if (!c.Copy.download && c.TransferKind == TransferUpload && r.stopped)
    ReceiveUploadData(socket);
}

}  // namespace
