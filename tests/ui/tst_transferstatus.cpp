// What the console says of transfers: the texts of a transfer as it runs and once it has
// ended, with its rate over the last two seconds (on a clock the test moves), and the same
// texts in a real connection window and in the frame's status bar while real transfers
// run, changing no more than four times a second.
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>
#include <memory>
#include <vector>

#include "core/listener.h"
#include "core/state.h"
#include "support/loopback.h"
#include "support/serverfixture.h"
#include "ui/conn.h"
#include "ui/fields.h"
#include "ui/main.h"
#include "ui/transferstatus.h"

using testing::FtpClient;
using testing::RawSocket;
using testing::ServerFixture;
using testing::WindowOf;
using namespace std::chrono_literals;

namespace {

constexpr int64_t MiB = 1024 * 1024;

// A transfer told to a meter as the engine tells it: a move every 100 ms at `rate`
// bytes a second, from `from` to `to` seconds after the start.
void MoveSteadily(TransferMeter& meter, TransferClock::time_point start, double rate, int fromMs,
                  int toMs, int64_t& bytes) {
  for (int t = fromMs; t <= toMs; t += 100) {
    bytes = static_cast<int64_t>(rate * t / 1000);
    meter.Move(bytes, start + std::chrono::milliseconds(t));
  }
}

TransferClock::time_point At(TransferClock::time_point start, double seconds) {
  return start + std::chrono::duration_cast<TransferClock::duration>(
                     std::chrono::duration<double>(seconds));
}

// Records each text a status field shows, and when.
struct TextLog {
  explicit TextLog(TStatusField* field) {
    clock.start();
    QObject::connect(field, &TStatusField::textChanged, field, [this](const QString& text) {
      changes.push_back({clock.elapsed(), text});
    });
  }
  QElapsedTimer clock;
  std::vector<std::pair<qint64, QString>> changes;
};

void WriteFile(const std::string& path, int64_t size) {
  QFile file(QString::fromStdString(path));
  QVERIFY(file.open(QIODevice::WriteOnly));
  const QByteArray block(static_cast<int>(MiB), 'k');
  for (int64_t left = size; left > 0; left -= MiB) file.write(block.left(std::min(left, MiB)));
}

}  // namespace

class TestTransferStatus : public QObject {
  Q_OBJECT

 private slots:
  void amountsAndTimes_data() {
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("expected");
    QTest::newRow("bytes") << SizeText(0) << "0 B";
    QTest::newRow("bytes below a KiB") << SizeText(1023) << "1023 B";
    QTest::newRow("one KiB") << SizeText(1024) << "1.00 KiB";
    QTest::newRow("three digits") << SizeText(static_cast<int64_t>(12.34 * MiB)) << "12.3 MiB";
    QTest::newRow("no decimals past 100") << SizeText(120 * MiB) << "120 MiB";
    QTest::newRow("rounded down") << SizeText(MiB * 1024 - 1) << "1023 MiB";
    QTest::newRow("GiB") << SizeText(40 * 1024 * MiB) << "40.0 GiB";
    QTest::newRow("rate") << RateText(5.14 * MiB) << "5.1 MiB/s";
    QTest::newRow("rate past 10") << RateText(48.4 * MiB) << "48 MiB/s";
    QTest::newRow("no rate") << RateText(0) << "0 B/s";
    QTest::newRow("seconds") << DurationText(5) << "0:05";
    QTest::newRow("minutes") << DurationText(125) << "2:05";
    QTest::newRow("hours") << DurationText(3723) << "1:02:03";
  }
  void amountsAndTimes() {
    QFETCH(QString, shown);
    QFETCH(QString, expected);
    QCOMPARE(shown, expected);
  }

  // The texts of the issue's examples, the rate over the last two seconds only, a
  // stall, a restart, and each way a transfer ends.
  void aTransferAsItRunsAndEnds() {
    const auto start = TransferClock::now();
    TransferMeter download;
    QCOMPARE(download.Text(start), QString());
    download.Start(TransferRetr, "archive.bin", 40 * MiB, 0, start);
    QCOMPARE(download.Text(start), QStringLiteral("Sending archive.bin: 0.0 of 40.0 MiB (0 %)"));
    int64_t bytes = 0;
    // Slowly for a second, then at 5.1 MiB/s: the rate is that of the last two seconds.
    MoveSteadily(download, start, 0.1 * MiB, 100, 1000, bytes);
    const int64_t slow = bytes;
    for (int t = 1100; t <= 3400; t += 100) {
      bytes = slow + static_cast<int64_t>(5.1 * MiB * (t - 1000) / 1000);
      download.Move(bytes, start + std::chrono::milliseconds(t));
    }
    QCOMPARE(download.Text(At(start, 3.4)),
             QStringLiteral("Sending archive.bin: 12.3 of 40.0 MiB (31 %), 5.1 MiB/s, 0:05 left"));
    QVERIFY(std::abs(download.Rate(At(start, 3.4)) - 5.1 * MiB) < 0.01 * MiB);
    // Nothing moves: two seconds later the rate is 0, and no time is left to tell.
    QVERIFY(download.Rate(At(start, 4.4)) > 0);
    QCOMPARE(download.Text(At(start, 5.5)),
             QStringLiteral("Sending archive.bin: 12.3 of 40.0 MiB (31 %), 0 B/s"));
    // It ends whole.
    download.End(TransferOutcome::Completed, 40 * MiB, At(start, 8.0));
    QVERIFY(!download.Running());
    QCOMPARE(download.Rate(At(start, 8.0)), 0.0);
    QCOMPARE(download.Text(At(start, 9.0)),
             QStringLiteral("Sent archive.bin: 40.0 MiB, 5.0 MiB/s"));
    // Moves after the end change nothing.
    download.Move(50 * MiB, At(start, 9.0));
    QCOMPARE(download.Text(At(start, 9.0)),
             QStringLiteral("Sent archive.bin: 40.0 MiB, 5.0 MiB/s"));

    // An upload, whose size nobody knows.
    TransferMeter upload;
    upload.Start(TransferUpload, "up.iso", -1, 0, start);
    MoveSteadily(upload, start, 48.2 * MiB, 100, 2500, bytes);
    QCOMPARE(upload.Text(At(start, 2.5)), QStringLiteral("Receiving up.iso: 120 MiB, 48 MiB/s"));
    upload.End(TransferOutcome::Failed, bytes, At(start, 2.5));
    QCOMPARE(upload.Text(At(start, 2.6)),
             QStringLiteral("Receiving up.iso failed: 120 MiB, 48 MiB/s"));

    // A download restarted at 20 MiB, cut off after 10 MiB more.
    TransferMeter restarted;
    restarted.Start(TransferRetr, "archive.bin", 40 * MiB, 20 * MiB, start);
    restarted.Move(10 * MiB, At(start, 1.0));
    QCOMPARE(restarted.Text(At(start, 1.0)),
             QStringLiteral("Sending archive.bin: 30.0 of 40.0 MiB (75 %), 10 MiB/s, 0:01 left"));
    restarted.End(TransferOutcome::Aborted, 10 * MiB, At(start, 2.0));
    QCOMPARE(restarted.Text(At(start, 2.0)),
             QStringLiteral("Sending archive.bin stopped: 30.0 of 40.0 MiB (75 %), 5.0 MiB/s"));

    // A listing; a new transfer replaces what the meter showed.
    restarted.Start(TransferList, "", -1, 0, At(start, 3.0));
    QCOMPARE(restarted.Text(At(start, 3.5)), QStringLiteral("Sending a listing"));
    restarted.End(TransferOutcome::Completed, 2048, At(start, 3.5));
    QCOMPARE(restarted.Text(At(start, 3.5)), QStringLiteral("Sent a listing: 2.00 KiB, 4.0 KiB/s"));
  }

  // Real transfers to a real window: a download the client does not read for a while,
  // one it cuts off, an upload and a listing. The frame totals what runs.
  void theWindowsShowRealTransfers() {
    ServerFixture server;
    WriteFile(server.DrivePath("big.bin"), 64 * MiB);
    QVERIFY(server.Start());
    server.OpenUpAnonymous();  // the client uploads as anonymous
    QVERIFY(server.frame->labServerState->text() ==
            QStringLiteral("On line - port %1").arg(ListeningPort()));
    QCOMPARE(server.frame->labTotalRate->text(), QStringLiteral("No transfers"));

    FtpClient client;
    QVERIFY(client.Connect(server.port));
    QVERIFY(client.ReadReply().rfind("220", 0) == 0);
    QVERIFY(client.Login("anonymous", "guest@example.com"));
    TfrmConnection* window = WindowOf(Connections[1]);
    QVERIFY(window);
    TextLog log(window->labTransfer);
    QCOMPARE(window->labTransfer->text(), QString());

    // The client takes nothing until the window shows the download, and then the rate
    // falls to nothing.
    QVERIFY(client.Command("TYPE I").rfind("200", 0) == 0);
    RawSocket data = client.OpenPassive();
    QVERIFY(data.IsOpen());
    client.Control().Send("RETR big.bin\r\n");
    const QRegularExpression running(QStringLiteral(
        R"(^Sending big\.bin: \d+\.\d of 64\.0 MiB \(\d+ %\)(, [\d.]+ [KMG]?i?B/s(, \d+:\d\d left)?)?$)"));
    QTRY_VERIFY(window->labTransfer->text().startsWith(QStringLiteral("Sending big.bin: ")));
    QVERIFY2(running.match(window->labTransfer->text()).hasMatch(),
             qPrintable(window->labTransfer->text()));
    QTRY_VERIFY(server.frame->labTotalRate->text().startsWith(QStringLiteral("1 transfer, ")));
    QTRY_VERIFY_WITH_TIMEOUT(window->labTransfer->text().endsWith(QStringLiteral(", 0 B/s")), 8000);
    QVERIFY2(running.match(window->labTransfer->text()).hasMatch(),
             qPrintable(window->labTransfer->text()));
    std::string received;
    QVERIFY(data.ReadAll(received, 30000));
    QCOMPARE(static_cast<int64_t>(received.size()), 64 * MiB);
    std::string reply = client.ReadReply();
    if (reply.rfind("125", 0) == 0 || reply.rfind("150", 0) == 0) reply = client.ReadReply();
    QVERIFY2(reply.rfind("226", 0) == 0, reply.c_str());
    const QRegularExpression sent(
        QStringLiteral(R"(^Sent big\.bin: 64\.0 MiB, [\d.]+ [KMG]?i?B/s$)"));
    QTRY_VERIFY2(sent.match(window->labTransfer->text()).hasMatch(),
                 qPrintable(window->labTransfer->text()));
    QTRY_COMPARE(server.frame->labTotalRate->text(), QStringLiteral("No transfers"));

    // The client cuts a download off.
    data = client.OpenPassive();
    client.Control().Send("RETR big.bin\r\n");
    QTRY_VERIFY(window->labTransfer->text().startsWith(QStringLiteral("Sending big.bin: ")));
    data.Reset();
    QTRY_VERIFY2(
        window->labTransfer->text().startsWith(QStringLiteral("Sending big.bin stopped: ")),
        qPrintable(window->labTransfer->text()));
    reply = client.ReadReply();
    if (reply.rfind("125", 0) == 0 || reply.rfind("150", 0) == 0) reply = client.ReadReply();
    QVERIFY2(reply.rfind("426", 0) == 0, reply.c_str());

    // An upload of 3 MiB.
    data = client.OpenPassive();
    client.Control().Send("STOR up.bin\r\n");
    QTRY_VERIFY(window->labTransfer->text().startsWith(QStringLiteral("Receiving up.bin: ")));
    QVERIFY(data.Send(std::string(3 * MiB, 'u')));
    data.Close();
    QTRY_VERIFY2(
        window->labTransfer->text().startsWith(QStringLiteral("Received up.bin: 3.00 MiB")),
        qPrintable(window->labTransfer->text()));

    // A listing.
    while (client.Control().IsOpen() && client.ReadReply(200).size() > 0) {
    }
    data = client.OpenPassive();
    client.Control().Send("LIST\r\n");
    std::string listing;
    QVERIFY(data.ReadAll(listing));
    QTRY_VERIFY2(window->labTransfer->text().startsWith(QStringLiteral("Sent a listing: ")),
                 qPrintable(window->labTransfer->text()));

    // Every text stood for a quarter of a second at least.
    QVERIFY(log.changes.size() >= 5);
    for (size_t i = 1; i < log.changes.size(); ++i)
      QVERIFY2(log.changes[i].first - log.changes[i - 1].first >= TransferTickMs - 5,
               qPrintable(QStringLiteral("%1 ms after \"%2\": \"%3\"")
                              .arg(log.changes[i].first - log.changes[i - 1].first)
                              .arg(log.changes[i - 1].second, log.changes[i].second)));

    // Off line and on line again, as the frame says.
    server.frame->Stop1->trigger();
    QCOMPARE(server.frame->labServerState->text(), QStringLiteral("Off line"));
    server.frame->Start1->trigger();
    QCOMPARE(server.frame->labServerState->text(),
             QStringLiteral("On line - port %1").arg(ListeningPort()));
  }
};

QTEST_MAIN(TestTransferStatus)
#include "tst_transferstatus.moc"
