// STOU's choice of a name in a crowded directory: never a name that something holds,
// also when it is taken after the choice while the data connection is being made, and
// 550 when every one of the hundred thousand names is taken. The drive lies on a memory
// file system where there is one, so that its many names are made and removed quickly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "core/state.h"
#include "platform/filesystem.h"
#include "support/datapeers.h"
#include "support/loopback.h"
#include "support/serverfixture.h"

using testing::FtpClient;
using testing::PumpUntil;
using testing::RawListener;
using testing::RawSocket;

namespace {

constexpr int Deadline = 15000;
constexpr int UniqueNames = 100000;  // FTP0.DAT to FTP99999.DAT

// A folder for drive C: on the memory file system when it can be had.
std::unique_ptr<QTemporaryDir> DriveFolder() {
  if (QFileInfo(QStringLiteral("/dev/shm")).isWritable()) {
    auto folder = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/kelvadon-stou-XXXXXX"));
    if (folder->isValid()) return folder;
  }
  return std::make_unique<QTemporaryDir>();
}

// Makes FTP<i>.DAT in `directory` for each i from `from` to `to` (not included), but
// `except`; a directory for `asDirectory`.
bool TakeNames(const std::string& directory, int from, int to, int except = -1,
               int asDirectory = -1) {
  for (int i = from; i < to; ++i) {
    if (i == except) continue;
    const std::string name = directory + "/FTP" + std::to_string(i) + ".DAT";
    if (i == asDirectory) {
      if (::mkdir(name.c_str(), 0755) != 0) return false;
      continue;
    }
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
  }
  return true;
}

}  // namespace

class TestUniqueUpload : public QObject {
  Q_OBJECT

  std::unique_ptr<testing::ServerFixture> f_;
  std::unique_ptr<QTemporaryDir> drive_;
  std::string pub_;  // the host directory of /pub

  bool Open(FtpClient& client) {
    return client.Connect(f_->port) && client.ReadReply().rfind("220", 0) == 0 &&
           client.Login("full", "secret") && client.Command("CWD /pub/") == "250 CWD Successful";
  }
  std::string Read(const std::string& name) {
    QFile file(QString::fromStdString(pub_ + "/" + name));
    if (!file.open(QIODevice::ReadOnly)) return "<missing>";
    return file.readAll().toStdString();
  }

 private slots:
  void init() {
    f_ = std::make_unique<testing::ServerFixture>();
    drive_ = DriveFolder();
    QVERIFY(drive_->isValid());
    platform::ClearDrives();
    platform::MapDrive('C', drive_->path().toStdString());
    pub_ = drive_->filePath(QStringLiteral("pub")).toStdString();
    QVERIFY(QDir().mkpath(QString::fromStdString(pub_)));
    f_->AddAccount("full", "secret", NewAccountFlags);
    QVERIFY(f_->Start());
  }
  void cleanup() {
    f_.reset();
    drive_.reset();
  }

  // FTP<number>.DAT in the current directory, never one that exists. Half of the numbers
  // are taken, so a name chosen without looking would soon hit one.
  void uniqueUpload() {
    QVERIFY(TakeNames(pub_, 0, UniqueNames / 2));
    FtpClient client;
    QVERIFY(Open(client));
    for (int round = 0; round < 12; ++round) {
      RawSocket data = client.OpenPassive();
      QVERIFY(data.IsOpen());
      QCOMPARE(client.Command("STOU"), std::string("150 Ready for transfer"));
      data.Send("unique " + std::to_string(round));
      data.Close();
      QCOMPARE(client.ReadReply(Deadline), std::string("226 Transfer complete."));
    }
    const QRegularExpression name(QStringLiteral("^FTP([0-9]{1,5})\\.DAT$"));
    QStringList made;
    for (const QFileInfo& entry : QDir(QString::fromStdString(pub_)).entryInfoList(QDir::Files)) {
      const QRegularExpressionMatch match = name.match(entry.fileName());
      QVERIFY2(match.hasMatch(), qPrintable(entry.fileName()));
      if (entry.size() == 0) continue;
      QVERIFY2(match.captured(1).toInt() >= UniqueNames / 2, qPrintable(entry.fileName()));
      QVERIFY(match.captured(1) == QString::number(match.captured(1).toInt()));  // no zeros
      made << entry.fileName();
    }
    QCOMPARE(made.size(), 12);
  }

  // Every name but one is taken, one of them by a directory. The free one is taken after
  // STOU chose it, while the active connect waits: the name is chosen again, none is
  // left, and the answer is 550, the file that appeared kept. Then, every name taken,
  // STOU is answered 550 at once, and no data connection is made.
  void noNameIsReplaced() {
    constexpr int Free = 4242, Directory = 7;
    QVERIFY(TakeNames(pub_, 0, UniqueNames, Free, Directory));
    FtpClient client;
    QVERIFY(Open(client));
    const Connection& c = Connections[1];

    // The client's listener takes no connection until it is opened: the connect waits.
    testing::FullListener late;
    QCOMPARE(client.Command(testing::PortCommand(late.Port())),
             std::string("200 PORT Command Accepted"));
    client.Control().Send("STOU\r\n");
    QVERIFY(PumpUntil([&] { return c.AfterConnect && c.Data.ServerDataSocket() != 0; }, Deadline));
    QFile appeared(QString::fromStdString(pub_ + "/FTP" + std::to_string(Free) + ".DAT"));
    QVERIFY(appeared.open(QIODevice::WriteOnly));
    QCOMPARE(appeared.write("kept"), qint64(4));
    appeared.close();
    late.Open();
    QCOMPARE(client.ReadReply(Deadline), std::string("550 File could not be created"));
    QCOMPARE(Read("FTP" + std::to_string(Free) + ".DAT"), std::string("kept"));

    RawListener listener;
    QCOMPARE(client.Command(testing::PortCommand(listener.Port())),
             std::string("200 PORT Command Accepted"));
    QCOMPARE(client.Command("STOU", Deadline), std::string("550 File could not be created"));
    // A connect made for the command would stand before its reply, and surely before the
    // next one's: none waits to be accepted.
    QCOMPARE(client.Command("NOOP"), std::string("200 No operation completed successfully"));
    QVERIFY(!listener.Accept(0).IsOpen());
    QVERIFY(QFileInfo(QString::fromStdString(pub_ + "/FTP7.DAT")).isDir());
    QCOMPARE(QDir(QString::fromStdString(pub_)).entryList(QDir::Files).size(), UniqueNames - 1);
    QCOMPARE(c.TransferKind, TransferNone);
    QVERIFY(!c.FileHandle && c.Data.ServerDataSocket() == 0);
  }
};

QTEST_MAIN(TestUniqueUpload)
#include "tst_uniqueupload.moc"
