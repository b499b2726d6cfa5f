// A client's connection window: how it is made, and what it shows after a login and
// a download, counted byte for byte at the client's end.
#include <QAction>
#include <QFile>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QMdiArea>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStatusBar>
#include <QtTest>
#include <memory>
#include <vector>

#include "core/state.h"
#include "support/loopback.h"
#include "support/serverfixture.h"
#include "ui/conn.h"
#include "ui/fields.h"
#include "ui/logview.h"
#include "ui/main.h"

using testing::RawSocket;
using testing::ServerFixture;
using testing::WindowOf;

namespace {

// A control connection that counts what it sends and what it receives.
struct CountingClient {
  RawSocket control;
  int64_t sent = 0;
  int64_t received = 0;

  std::string Line() {
    std::string line = control.ReadLine();
    received += static_cast<int64_t>(line.size()) + 2;
    return line;
  }
  // A whole reply, multi-line included; its last line.
  std::string Reply() {
    std::string line = Line();
    if (line.size() >= 4 && line[3] == '-') {
      const std::string end = line.substr(0, 3) + " ";
      while (line.compare(0, 4, end) != 0 && control.IsOpen()) line = Line();
    }
    return line;
  }
  std::string Command(const std::string& text) {
    control.Send(text + "\r\n");
    sent += static_cast<int64_t>(text.size()) + 2;
    return Reply();
  }
  // A download through a passive data connection: its bytes, empty when it failed.
  std::string Download(const std::string& name) {
    const std::string pasv = Command("PASV");
    const QRegularExpressionMatch numbers =
        QRegularExpression(QStringLiteral("\\((\\d+),(\\d+),(\\d+),(\\d+),(\\d+),(\\d+)\\)"))
            .match(QString::fromStdString(pasv));
    if (!numbers.hasMatch()) return {};
    RawSocket data;
    if (!data.Connect("127.0.0.1", numbers.captured(5).toInt() * 256 + numbers.captured(6).toInt()))
      return {};
    const std::string command = "RETR " + name + "\r\n";
    control.Send(command);
    sent += static_cast<int64_t>(command.size());
    std::string bytes;
    if (!data.ReadAll(bytes)) return {};
    const std::string start = Reply().substr(0, 3);  // 125 or 150
    if ((start != "125" && start != "150") || Reply().substr(0, 3) != "226") return {};
    return bytes;
  }
};

// Counts the layout requests delivered to a window or to any widget inside it.
class LayoutRequests : public QObject {
 public:
  explicit LayoutRequests(std::vector<QWidget*> windows) : windows_(std::move(windows)) {
    QCoreApplication::instance()->installEventFilter(this);
  }
  ~LayoutRequests() override { QCoreApplication::instance()->removeEventFilter(this); }
  int count = 0;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::LayoutRequest || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    for (QWidget* window : windows_)
      if (widget == window || window->isAncestorOf(widget)) ++count;
    return false;
  }

 private:
  std::vector<QWidget*> windows_;
};

// Runs what the events so far have asked for, layouts included.
void Settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
  }
}

QString FileOf(ServerFixture& server, const char* name, int size) {
  QFile file(QString::fromStdString(server.DrivePath(name)));
  if (!file.open(QIODevice::WriteOnly)) return {};
  file.write(QByteArray(size, 'k'));
  return file.fileName();
}

}  // namespace

class TestConnection : public QObject {
  Q_OBJECT

 private slots:
  void theWindowShowsTheConnection() {
    ServerFixture server;
    const std::string content(100000, 'k');
    {
      QFile file(QString::fromStdString(server.DrivePath("notes.txt")));
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(content.data(), static_cast<qint64>(content.size()));
    }
    QVERIFY(server.Start());

    CountingClient client;
    QVERIFY(client.control.Connect("127.0.0.1", server.port));
    QVERIFY(client.Reply().rfind("220 ", 0) == 0);
    QTRY_COMPARE(Server.UserCount, 1);
    TfrmConnection* window = WindowOf(Connections[1]);
    QVERIFY(window);

    // As it is made: its size, its parts, its fonts.
    QCOMPARE(window->Caption(), std::string("Awaiting Logon"));
    QCOMPARE(window->size(), QSize(523, 220));
    QCOMPARE(window->mdiArea(), server.frame->MdiArea);
    const QFont font = window->widget()->font();
    QCOMPARE(font.pointSize(), 8);
    if (QFontDatabase::families().contains(QStringLiteral("MS Sans Serif")))
      QCOMPARE(font.family(), QStringLiteral("MS Sans Serif"));
    QVERIFY(window->Memo1->isReadOnly());
    QCOMPARE(window->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(window->Memo1->contextMenuPolicy(), Qt::ActionsContextMenu);
    QCOMPARE(window->Memo1->actions().size(), 1);
    QCOMPARE(window->Memo1->actions()[0]->text(), QStringLiteral("&Clear log"));
    QCOMPARE(window->Panel1->width(), 159);
    QCOMPARE(window->Panel1->geometry().right(), window->widget()->width() - 1);
    QStringList groups;
    for (QGroupBox* box : window->findChildren<QGroupBox*>()) groups << box->title();
    QCOMPARE(groups, QStringList({QStringLiteral("Connection Details"),
                                  QStringLiteral("Transmission Counts")}));
    for (TValueLabel* value : {window->labFromAddr, window->labToAddr, window->labTimeOut,
                          window->labBytesIn, window->labBytesOut}) {
      QVERIFY(value->alignment() & Qt::AlignRight);
      QCOMPARE(value->font().pointSize(), 7);
      QCOMPARE(value->palette().color(QPalette::WindowText), QColor(Qt::yellow));
      QCOMPARE(value->palette().color(QPalette::Window), QColor(Qt::black));
      QVERIFY(value->autoFillBackground());
    }

    // A login and a download.
    QCOMPARE(client.Command("USER anonymous").substr(0, 3), std::string("331"));
    const QString caption = QString::fromStdString(window->Caption());
    QVERIFY2(QRegularExpression(QStringLiteral("^anonymous \\d\\d:\\d\\d:\\d\\d$"))
                 .match(caption)
                 .hasMatch(),
             qPrintable(caption));
    QCOMPARE(client.Command("PASS someone@example.com").substr(0, 3), std::string("230"));
    QCOMPARE(client.Command("TYPE I").substr(0, 3), std::string("200"));
    const std::string pasv = client.Command("PASV");
    QRegularExpressionMatch numbers =
        QRegularExpression(QStringLiteral("\\((\\d+),(\\d+),(\\d+),(\\d+),(\\d+),(\\d+)\\)"))
            .match(QString::fromStdString(pasv));
    QVERIFY2(numbers.hasMatch(), pasv.c_str());
    RawSocket data;
    QVERIFY(
        data.Connect("127.0.0.1", numbers.captured(5).toInt() * 256 + numbers.captured(6).toInt()));
    client.control.Send("RETR notes.txt\r\n");
    client.sent += 16;
    std::string downloaded;
    QVERIFY(data.ReadAll(downloaded));
    QCOMPARE(downloaded.size(), content.size());
    const std::string start = client.Reply().substr(0, 3);      // 125 once the server has the
    QVERIFY2(start == "125" || start == "150", start.c_str());  // data connection, else 150
    QCOMPARE(client.Reply().substr(0, 3), std::string("226"));

    // Who sets what: the addresses at the accept, the time-out by the last command,
    // the counts by everything that went either way.
    const QString in = QString::number(client.sent);
    const QString out = QString::number(client.received + static_cast<int64_t>(content.size()));
    QTRY_COMPARE(window->labBytesOut->text(), out);
    const std::pair<TValueLabel*, QString> table[] = {
        {window->labFromAddr, QStringLiteral("127.0.0.1")},
        {window->labToAddr, QStringLiteral("127.0.0.1")},
        {window->labTimeOut, QStringLiteral("5 mins")},
        {window->labBytesIn, in},
        {window->labBytesOut, out},
    };
    for (const auto& [label, text] : table) QCOMPARE(label->text(), text);
    QCOMPARE(window->Caption(), caption.toStdString());
    QCOMPARE(window->StatusBar1->currentMessage(), QString());
    const QString log = window->Memo1->Text();
    QVERIFY(log.contains(QStringLiteral("anonymous logged in")));
    QVERIFY(log.contains(QStringLiteral("Sending file: ")));

    // "&Clear log" empties the log; what follows is then all it holds.
    window->Memo1->actions()[0]->trigger();
    QCOMPARE(window->Memo1->Text(), QString());
    QCOMPARE(client.Command("NOOP").substr(0, 3), std::string("200"));
    const QStringList lines = window->Memo1->Text().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[0].endsWith(QStringLiteral(" Control message received FD_READ on socket ") +
                              QString::number(Connections[1].ControlSocket)));
    QVERIFY(lines[1].endsWith(QStringLiteral(" NOOP")));
    QVERIFY(lines[2].contains(QStringLiteral(" 200 ")));
  }

  // A new value is only drawn: no value field asks for a layout, whatever its text, and
  // neither do the transfer's texts. (A field whose size followed its text would make
  // each new count lay its box out again, and every box up to the window.)
  void newValuesAskForNoLayout() {
    ServerFixture server;
    QVERIFY(server.Start());
    QVERIFY(!FileOf(server, "big.bin", 3000000).isEmpty());
    CountingClient client;
    QVERIFY(client.control.Connect("127.0.0.1", server.port));
    QVERIFY(client.Reply().rfind("220 ", 0) == 0);
    QTRY_COMPARE(Server.UserCount, 1);
    TfrmConnection* window = WindowOf(Connections[1]);
    QVERIFY(window);
    QCOMPARE(client.Command("USER anonymous").substr(0, 3), std::string("331"));
    QCOMPARE(client.Command("PASS someone@example.com").substr(0, 3), std::string("230"));
    QCOMPARE(client.Command("TYPE I").substr(0, 3), std::string("200"));
    Settle();
    const QRect panel = window->Panel1->widget()->geometry();
    LayoutRequests requests({window});

    // The engine's own updates: commands, and a download that shows its progress.
    for (int i = 0; i < 5; ++i) QCOMPARE(client.Command("NOOP").substr(0, 3), std::string("200"));
    QCOMPARE(client.Download("big.bin").size(), size_t(3000000));
    QTRY_VERIFY(window->labTransfer->text().startsWith(QStringLiteral("Sent big.bin")));
    // Values of every width, up to ones too wide for their boxes.
    for (int64_t count = 1; count < 10000000000000; count *= 10) {
      window->SetBytesIn(count);
      window->SetBytesOut(count * 7);
      window->SetTimeOut(static_cast<int32_t>(count % 1000));
      Settle();
    }
    window->SetAddresses("2001:db8:85a3:1234:5678:8a2e:370:7334", "fe80::1ff:fe23:4567:890a");
    Settle();
    QCOMPARE(requests.count, 0);
    QCOMPARE(window->labBytesOut->text(), QStringLiteral("7000000000000"));
    QCOMPARE(window->labFromAddr->text(), QStringLiteral("2001:db8:85a3:1234:5678:8a2e:370:7334"));
    QCOMPARE(window->Panel1->widget()->geometry(), panel);
  }
};

QTEST_MAIN(TestConnection)
#include "tst_connection.moc"
