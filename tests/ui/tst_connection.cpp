// A client's connection window: how it is made, and what it shows after a login and
// a download, counted byte for byte at the client's end; that its new values and new
// windows lay nothing else out; and how a closed window comes back for the next client.
#include <QAction>
#include <QFile>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStatusBar>
#include <QtTest>
#include <memory>
#include <vector>

#include "core/state.h"
#include "support/loopback.h"
#include "support/paintcounter.h"
#include "support/serverfixture.h"
#include "ui/conn.h"
#include "ui/fields.h"
#include "ui/logview.h"
#include "ui/main.h"
#include "ui/mainlog.h"
#include "ui/windowpool.h"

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
  // Connected to the server on `port` and greeted.
  bool Greeted(int port) {
    return control.Connect("127.0.0.1", port) && Reply().rfind("220 ", 0) == 0;
  }
  // Logged in as anonymous, in binary mode.
  bool LoggedIn() {
    return Command("USER anonymous").substr(0, 3) == "331" &&
           Command("PASS someone@example.com").substr(0, 3) == "230" &&
           Command("TYPE I").substr(0, 3) == "200";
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

// Counts the connection windows as they are shown.
class WindowsShown : public QObject {
 public:
  WindowsShown() { QCoreApplication::instance()->installEventFilter(this); }
  ~WindowsShown() override { QCoreApplication::instance()->removeEventFilter(this); }
  int count = 0;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && qobject_cast<TfrmConnection*>(watched)) ++count;
    return false;
  }
};

std::string BurstAddress(int client) { return "127.0.0." + std::to_string(2 + client); }

// Clients connected all at once, each from an address of its own (127.0.0.2 on), each
// having sent `firstLines` before the server has taken any: one accept event takes them
// all, and their commands wait for them.
std::vector<std::unique_ptr<CountingClient>> Burst(const ServerFixture& server, int clients,
                                                   const std::string& firstLines) {
  std::vector<std::unique_ptr<CountingClient>> burst;
  for (int i = 0; i < clients; ++i) {
    burst.push_back(std::make_unique<CountingClient>());
    CountingClient& client = *burst.back();
    if (!client.control.Connect("127.0.0.1", server.port, 5000, BurstAddress(i))) return {};
    if (!client.control.Send(firstLines)) return {};
    client.sent += static_cast<int64_t>(firstLines.size());
  }
  return burst;
}

// The lines of a connection window's log without their times.
QStringList LoggedTexts(TfrmConnection* window) {
  QStringList texts = window->Memo1->Text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  for (QString& text : texts)
    text.remove(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d ")));
  return texts;
}

// The lines that the server log holds of the client at `address`, without their
// times and the address: every line of a connection's log goes there too.
QStringList ServerLogTextsOf(const QString& address) {
  const QString mark = QStringLiteral("] ") + address + QStringLiteral("- ");
  QStringList texts;
  for (const QString& line :
       QString::fromStdString(testing::ServerLogText()).split(QLatin1Char('\n')))
    if (const qsizetype at = line.indexOf(mark); at >= 0) texts << line.mid(at + mark.size());
  return texts;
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
    const int size = 100000;
    QVERIFY(!FileOf(server, "notes.txt", size).isEmpty());
    QVERIFY(server.Start());

    CountingClient client;
    QVERIFY(client.Greeted(server.port));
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
    QCOMPARE(client.Download("notes.txt").size(), size_t(size));

    // Who sets what: the addresses at the accept, the time-out by the last command,
    // the counts by everything that went either way.
    const QString in = QString::number(client.sent);
    const QString out = QString::number(client.received + size);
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
    QVERIFY(client.Greeted(server.port));
    QTRY_COMPARE(Server.UserCount, 1);
    TfrmConnection* window = WindowOf(Connections[1]);
    QVERIFY(window);
    QVERIFY(client.LoggedIn());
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

  // Counts that change faster than the paints: each change after a paint asks for the
  // next one, and the paint draws the last count before it.
  void aNewValueAfterAPaintAsksForTheNext() {
    QWidget window;
    window.resize(120, 40);
    auto* value = new TValueLabel(QStringLiteral("0000000000"), &window);
    value->resize(value->sizeHint());
    testing::PaintCounter paints;
    value->installEventFilter(&paints);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY(paints.count > 0);
    for (int round = 0; round < 3; ++round) {
      paints.count = 0;
      for (int n = 1; n <= 3; ++n) value->setText(QString::number(round * 3 + n));
      QTRY_VERIFY2(paints.count > 0, qPrintable(QStringLiteral("round %1").arg(round)));
    }
    QCOMPARE(value->Shown().text, QStringLiteral("9"));
  }

  // Making and showing a window lays out no other window.
  void aNewWindowLaysOutNoOther() {
    ServerFixture server;
    QVERIFY(server.Start());
    Server.MaxUsers = 10;
    std::vector<std::unique_ptr<CountingClient>> clients;
    std::vector<QWidget*> windows;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<CountingClient>());
      QVERIFY(clients.back()->Greeted(server.port));
      QTRY_COMPARE(Server.UserCount, i + 1);
      windows.push_back(WindowOf(Connections[i + 1]));
    }
    Settle();
    LayoutRequests requests(windows);
    CountingClient next;
    QVERIFY(next.Greeted(server.port));
    QTRY_COMPARE(Server.UserCount, 5);
    QTRY_COMPARE(server.frame->MdiArea->activeSubWindow(),
                 static_cast<QMdiSubWindow*>(WindowOf(Connections[5])));
    Settle();
    QCOMPARE(requests.count, 0);
  }

  // A burst of clients whose logins come before their windows can be made: each window
  // shows every line of its client's connection log from the first, in order (the server
  // log has each line too), its counts and its caption; it belongs to the client's slot
  // and the operator's close asks, then disconnects the client.
  void aBurstsWindowsShowTheirClientsFromTheFirstLine() {
    ServerFixture server;
    QVERIFY(server.Start());
    constexpr int clients = 12;  // fewer than one accept event takes
    Server.MaxUsers = clients;
    WindowsShown shown;
    auto burst = Burst(server, clients, "USER anonymous\r\nPASS someone@example.com\r\nNOOP\r\n");
    QCOMPARE(burst.size(), size_t(clients));
    for (auto& client : burst)
      for (const char* code : {"220 ", "331 ", "230 ", "200 "})
        QVERIFY(client->Reply().rfind(code, 0) == 0);
    QCOMPARE(Server.UserCount, clients);
    QTRY_COMPARE(shown.count, clients);
    QCOMPARE(WaitingWindows(), 0);
    for (int slot = 1; slot <= clients; ++slot) {
      TfrmConnection* window = WindowOf(Connections[slot]);
      QVERIFY(window);
      QCOMPARE(FindWindowSlot(window), slot);
      const QString address = window->labFromAddr->text();
      int i = 0;
      while (i < clients && BurstAddress(i) != address.toStdString()) ++i;
      QVERIFY2(i < clients, qPrintable(address));
      const QStringList texts = LoggedTexts(window);
      QVERIFY2(texts.size() >= 6, qPrintable(texts.join(QLatin1Char('\n'))));
      QCOMPARE(texts, ServerLogTextsOf(address));
      QVERIFY(texts.filter(QStringLiteral("USER anonymous")).size() == 1);
      QVERIFY(texts.filter(QStringLiteral("anonymous logged in")).size() == 1);
      QVERIFY(texts.last().startsWith(QStringLiteral("200 ")));
      QVERIFY2(QRegularExpression(QStringLiteral("^anonymous \\d\\d:\\d\\d:\\d\\d$"))
                   .match(QString::fromStdString(window->Caption()))
                   .hasMatch(),
               window->Caption().c_str());
      const std::pair<TValueLabel*, QString> table[] = {
          {window->labToAddr, QStringLiteral("127.0.0.1")},
          {window->labTimeOut, QStringLiteral("5 mins")},
          {window->labBytesIn, QString::number(burst[i]->sent)},
          {window->labBytesOut, QString::number(burst[i]->received)},
      };
      for (const auto& [label, text] : table) QCOMPARE(label->text(), text);
    }

    // The operator's close of a window made so: asked, and kept on No; on Yes its
    // client is told and let go.
    TfrmConnection* last = WindowOf(Connections[clients]);
    const std::string address = last->labFromAddr->text().toStdString();
    server.answer = false;
    last->close();
    QCOMPARE(server.questions.size(), size_t(1));
    QVERIFY(last->isVisible());
    QCOMPARE(Server.UserCount, clients);
    server.answer = true;
    last->close();
    QCOMPARE(server.questions.size(), size_t(2));
    QCOMPARE(Server.UserCount, clients - 1);
    QCOMPARE(server.UsersShown(), std::string("011"));
    for (int i = 0; i < clients; ++i)
      if (BurstAddress(i) == address) {
        QCOMPARE(burst[i]->Reply(), std::string("421 Connection timed out"));
        QVERIFY(burst[i]->control.WaitClosed());
      }
  }

  // A client that has gone before its window was made never gets one, nor does a view
  // that a release path closes first.
  void clientsThatLeaveFirstGetNoWindow() {
    ServerFixture server;
    QVERIFY(server.Start());
    constexpr int clients = 12;
    Server.MaxUsers = clients;
    WindowsShown shown;
    auto burst = Burst(server, clients, "QUIT\r\n");
    QCOMPARE(burst.size(), size_t(clients));
    for (auto& client : burst) {
      QVERIFY(client->Reply().rfind("220 ", 0) == 0);
      QVERIFY(client->Reply().rfind("221 ", 0) == 0);
      QVERIFY(client->control.WaitClosed());
    }
    QTRY_COMPARE(Server.UserCount, 0);
    QCOMPARE(server.UsersShown(), std::string("000"));
    ConnectionView* released = TheConsole().CreateConnectionView();
    released->SetCaption("anonymous 12:34:56");
    released->CloseReleased();
    QTRY_COMPARE(WaitingWindows(), 0);
    Settle();
    QVERIFY2(shown.count < clients, qPrintable(QString::number(shown.count)));
    QCOMPARE(server.frame->MdiArea->subWindowList().size(), qsizetype(1));  // the server log
  }

  // A window made after its view was told of the connection shows all of it, as one
  // told at once does.
  void theWindowShowsWhatItsViewWasTold() {
    ServerFixture server;
    QVERIFY(server.Start());
    QMdiArea* area = server.frame->MdiArea;
    auto tell = [](ConnectionView* view) {
      view->SetCaption("anonymous 12:34:56");
      view->AddLine("12:34:56 USER anonymous");
      view->AddLine("12:34:57 331 Password required");
      view->SetAddresses("192.0.2.7", "192.0.2.1");
      view->SetTimeOut(7);
      view->SetBytesIn(120);
      view->SetBytesOut(4567);
      view->SetControlEncryption("TLS 1.3, TLS_AES_256_GCM_SHA384");
      view->SetDataEncryption("clear text");
      view->TransferStarted(TransferRetr, "notes.bin", 3000000, 0);
      view->TransferMoved(1000000);
    };
    tell(TheConsole().CreateConnectionView());
    auto* told = new TfrmConnection;
    area->addSubWindow(told);
    told->show();
    tell(told);
    QTRY_COMPARE(area->findChildren<TfrmConnection*>().size(), qsizetype(2));
    TfrmConnection* made = nullptr;
    for (TfrmConnection* window : area->findChildren<TfrmConnection*>())
      if (window != told) made = window;
    QVERIFY(made && made->isVisible());
    QCOMPARE(made->Caption(), told->Caption());
    QCOMPARE(made->Memo1->Text(), told->Memo1->Text());
    for (auto [a, b] : {std::pair{made->labFromAddr, told->labFromAddr},
                        {made->labToAddr, told->labToAddr},
                        {made->labTimeOut, told->labTimeOut},
                        {made->labBytesIn, told->labBytesIn},
                        {made->labBytesOut, told->labBytesOut}})
      QCOMPARE(a->text(), b->text());
    for (auto [a, b] : {std::pair{made->labControlTls, told->labControlTls},
                        {made->labDataTls, told->labDataTls}}) {
      QCOMPARE(a->text(), b->text());
      QCOMPARE(a->isVisibleTo(made), b->isVisibleTo(told));
    }
    QVERIFY(made->TransferRunning());
    const auto now = TransferClock::now();
    made->TickTransfer(now);
    told->TickTransfer(now);
    QCOMPARE(made->labTransfer->text().section(QLatin1Char(','), 0, 0),
             told->labTransfer->text().section(QLatin1Char(','), 0, 0));
    QVERIFY(made->labTransfer->text().startsWith(QStringLiteral("Sending notes.bin: ")));
  }

  // A closed window is kept for the next client, who cannot tell it from a new one: it
  // shows nothing of the client before, sits where a new window would, and its close
  // asks the operator as a new window's does. While it waits it is in no slot and not
  // among the frame's windows.
  void theNextClientGetsTheClosedWindowEmpty() {
    ServerFixture server;
    QVERIFY(!FileOf(server, "notes.txt", 100000).isEmpty());
    QVERIFY(server.Start());
    server.answer = false;
    QMdiArea* area = server.frame->MdiArea;

    CountingClient first;
    QVERIFY(first.Greeted(server.port));
    QTRY_COMPARE(Server.UserCount, 1);
    QPointer<TfrmConnection> window = WindowOf(Connections[1]);
    QVERIFY(window);
    const QPoint placed = window->pos();
    QVERIFY(first.LoggedIn());
    QCOMPARE(first.Download("notes.txt").size(), size_t(100000));
    QTRY_VERIFY(window->labTransfer->text().startsWith(QStringLiteral("Sent notes.txt")));
    window->SetControlEncryption("TLS 1.3, TLS_AES_256_GCM_SHA384");
    // The operator moves it, makes it larger, zooms its log and scrolls its panel.
    window->setGeometry(QRect(placed + QPoint(41, 27), QSize(600, 150)));
    window->Memo1->zoomIn(3);
    server.frame->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(server.frame));
    window->Memo1->setFocus();
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(window->Memo1));
    frmMainLog->Memo1->setFocus();  // and then works in another window
    window->Panel1->verticalScrollBar()->setValue(window->Panel1->verticalScrollBar()->maximum());
    Settle();
    QVERIFY(window->Memo1->Text().contains(QStringLiteral("notes.txt")));
    QCOMPARE(first.Command("QUIT").substr(0, 3), std::string("221"));
    QVERIFY(first.control.WaitClosed());
    QTRY_COMPARE(Server.UserCount, 0);
    QTRY_VERIFY(testing::WindowGone(window));
    QVERIFY(window);  // kept
    QCOMPARE(ParkedWindows(), 1);
    QVERIFY(!window->isVisible());
    QCOMPARE(FindWindowSlot(window), 0);
    QCOMPARE(area->subWindowList().size(), 1);  // the server log alone
    QVERIFY(window->Memo1->Text().isEmpty());
    QCOMPARE(window->focusWidget(), nullptr);

    // The window closed showing "0 mins": the next client's time-out shows in full
    // even when it is 0.
    Server.IdleTimeout = 0;
    CountingClient second;
    QVERIFY(second.Greeted(server.port));
    QTRY_COMPARE(Server.UserCount, 1);
    QCOMPARE(WindowOf(Connections[1]), window.data());
    QCOMPARE(ParkedWindows(), 0);
    QCOMPARE(FindWindowSlot(window), 1);
    Settle();
    QCOMPARE(window->Caption(), std::string("Awaiting Logon"));
    QVERIFY(window->isVisible() && window->widget()->isVisible());
    QCOMPARE(window->size(), QSize(523, 220));
    QCOMPARE(window->pos(), placed);
    QCOMPARE(area->subWindowList(QMdiArea::CreationOrder).last(),
             static_cast<QMdiSubWindow*>(window.data()));
    QTRY_COMPARE(area->activeSubWindow(), static_cast<QMdiSubWindow*>(window.data()));
    const std::pair<TValueLabel*, QString> values[] = {
        {window->labFromAddr, QStringLiteral("127.0.0.1")},
        {window->labToAddr, QStringLiteral("127.0.0.1")},
        {window->labTimeOut, QStringLiteral("0 mins")},
        {window->labBytesIn, QStringLiteral("0")},
        {window->labBytesOut, QString::number(second.received)},
    };
    for (const auto& [value, text] : values) QCOMPARE(value->text(), text);
    QCOMPARE(window->labTransfer->text(), QString());
    QVERIFY(window->labControlTls->isHidden() && window->labDataTls->isHidden());
    QCOMPARE(window->Memo1->font(), window->widget()->font());
    QCOMPARE(window->Panel1->verticalScrollBar()->value(), 0);
    QCOMPARE(second.Command("NOOP").substr(0, 3), std::string("503"));
    const QString log = window->Memo1->Text();
    QVERIFY2(!log.contains(QStringLiteral("anonymous")) && !log.contains(QStringLiteral("notes")),
             qPrintable(log));
    QCOMPARE(window->labBytesIn->text(), QString::number(second.sent));
    QCOMPARE(window->labTransfer->text(), QString());

    // Its close asks the operator, as a live connection's does (here: No).
    window->close();
    QCOMPARE(server.questions.size(), size_t(1));
    QVERIFY(window->isVisible());
    QCOMPARE(Server.UserCount, 1);
  }

  // The pool keeps no more windows than the server may have clients, and no window
  // that a new one could be told from: a maximised window goes as it always went.
  void whatThePoolKeeps() {
    ServerFixture server;
    QVERIFY(server.Start());
    Server.MaxUsers = 3;
    std::vector<std::unique_ptr<CountingClient>> clients;
    std::vector<QPointer<TfrmConnection>> windows;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<CountingClient>());
      QVERIFY(clients.back()->Greeted(server.port));
      QTRY_COMPARE(Server.UserCount, i + 1);
      windows.emplace_back(WindowOf(Connections[i + 1]));
    }
    windows[2]->showMaximized();
    Server.MaxUsers = 1;
    QCOMPARE(PoolCapacity(), 1);
    for (int i : {1, 0, 2}) QCOMPARE(clients[i]->Command("QUIT").substr(0, 3), std::string("221"));
    QTRY_COMPARE(Server.UserCount, 0);
    QTRY_VERIFY(windows[1] && windows[1]->Parked());
    QTRY_VERIFY(windows[0].isNull());  // no room
    QTRY_VERIFY(windows[2].isNull());  // maximised
    QCOMPARE(ParkedWindows(), 1);
  }
};

QTEST_MAIN(TestConnection)
#include "tst_connection.moc"
