#include "ui/windowconsole.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QMdiArea>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "core/log.h"
#include "core/state.h"
#include "platform/sockets.h"
#include "ui/activation.h"
#include "ui/conn.h"
#include "ui/main.h"
#include "ui/mainlog.h"
#include "ui/transferstatus.h"
#include "ui/windowpool.h"

namespace {

QWidget* BoxParent() { return QApplication::activeWindow(); }

QString Text(const std::string& text) {
  return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

// While windows wait to be made, the next is made once the clients have been quiet for
// QuietMs, and while they keep the thread busy, one every BusyIntervalMs (a hundred a
// second, about a tenth of the thread).
constexpr qint64 QuietMs = 2;
constexpr qint64 BusyIntervalMs = 10;

// A window, made and shown in the frame's area as a new one; one that a client before
// had is taken again where there is one (it comes emptied, without its title), and is
// placed as a new one would be. `shown` gives it what it is to show before it is placed.
TfrmConnection* MakeWindow(const std::function<void(TfrmConnection*)>& shown,
                           const std::string* caption) {
  TfrmConnection* window = frmMain ? TakeParkedWindow(frmMain->MdiArea) : nullptr;
  if (window == nullptr) window = new TfrmConnection;
  // Placing and showing a child window measures and elides its title many times over;
  // it gets its title once shown, before anything is drawn.
  window->setWindowTitle(QString());
  shown(window);
  if (frmMain) {
    frmMain->MdiArea->addSubWindow(window);
    ShowAndActivateLater(window, frmMain);
    // The layouts that showing asked for, done while the title is empty.
    QCoreApplication::sendPostedEvents(window->widget(), QEvent::LayoutRequest);
    QCoreApplication::sendPostedEvents(window, QEvent::LayoutRequest);
  } else {
    window->show();
  }
  if (caption != nullptr)
    window->SetCaption(*caption);
  else
    window->setWindowTitle(QLatin1String(TfrmConnection::FirstCaption));
  return window;
}

// A client's view until its window is made: it keeps what the engine tells it, the
// window then shows it all. Its transfer is measured from the start, and counts among
// the frame's transfers.
class WaitingView : public QObject, public ConnectionView, public TransferShower {
 public:
  // It belongs to the frame, as its window would.
  explicit WaitingView(TfrmMain* frame) : QObject(frame), frame_(frame) {}
  ~WaitingView() override { ForgetTransfer(this); }

  void SetCaption(const std::string& caption) override { caption_ = caption; }
  void AddLine(const std::string& line) override {
    lines_.push_back(line);
    if (lines_.size() > static_cast<size_t>(LogWindowLines)) lines_.pop_front();
  }
  void SetAddresses(const std::string& from, const std::string& to) override {
    addresses_ = {from, to};
  }
  void SetTimeOut(int32_t minutes) override { timeOut_ = minutes; }
  void SetBytesIn(int64_t count) override { bytesIn_ = count; }
  void SetBytesOut(int64_t count) override { bytesOut_ = count; }
  void SetControlEncryption(const std::string& text) override { controlTls_ = text; }
  void SetDataEncryption(const std::string& text) override { dataTls_ = text; }
  void TransferStarted(TransferKinds kind, const std::string& name, int64_t size,
                       int64_t offset) override {
    transfer_.Start(kind, name, size, offset, TransferClock::now());
    transferTold_ = true;
    WatchTransfer(this);
  }
  void TransferMoved(int64_t bytes) override { transfer_.Move(bytes, TransferClock::now()); }
  void TransferEnded(TransferOutcome outcome, int64_t bytes) override {
    transfer_.End(outcome, bytes, TransferClock::now());
    WatchTransfer(this);  // for the total of the frame's transfers
  }
  // Closed before its window was made: it never gets one, and goes once the event being
  // handled has ended.
  void CloseReleased() override {
    closed_ = true;
    deleteLater();
  }

  bool TickTransfer(TransferClock::time_point) override { return transfer_.Running(); }
  bool TransferRunning() const override { return transfer_.Running(); }
  double TransferRate(TransferClock::time_point now) const override { return transfer_.Rate(now); }

  // Whether a window is still to be made for it: not closed, and its frame still the
  // one the windows go to.
  bool WantsWindow() const { return !closed_ && frame_ == frmMain; }

  // Its window, showing all it was told; the slot that holds the view holds the window
  // from now on.
  TfrmConnection* MakeItsWindow() {
    TfrmConnection* window = MakeWindow(
        [this](TfrmConnection* made) {
          if (addresses_) made->SetAddresses(addresses_->first, addresses_->second);
          if (timeOut_) made->SetTimeOut(*timeOut_);
          if (bytesIn_) made->SetBytesIn(*bytesIn_);
          if (bytesOut_) made->SetBytesOut(*bytesOut_);
          if (controlTls_) made->SetControlEncryption(*controlTls_);
          if (dataTls_) made->SetDataEncryption(*dataTls_);
          if (transferTold_) made->TakeTransfer(transfer_);
          for (const std::string& line : lines_) made->AddLine(line);
        },
        caption_ ? &*caption_ : nullptr);
    if (const int slot = FindWindowSlot(this); slot != 0) Connections[slot].ConnWindow = window;
    ForgetTransfer(this);
    return window;
  }

 private:
  QPointer<TfrmMain> frame_;
  bool closed_ = false;
  std::optional<std::string> caption_;
  std::deque<std::string> lines_;
  std::optional<std::pair<std::string, std::string>> addresses_;
  std::optional<int32_t> timeOut_;
  std::optional<int64_t> bytesIn_, bytesOut_;
  std::optional<std::string> controlTls_, dataTls_;
  TransferMeter transfer_;
  bool transferTold_ = false;
};

// Makes the windows of the waiting views, oldest first, one at a time, each at a turn of
// the event loop of its own (a timer), so that the clients' events go first: the next one
// once the clients have been quiet for QuietMs (no socket event has been delivered), and
// while they keep the thread busy, one every BusyIntervalMs. A turn that makes a window
// takes about a millisecond; a client's event waits for one turn at most.
class WindowMaker : public QObject {
 public:
  WindowMaker() {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &WindowMaker::Turn);
  }

  void Add(WaitingView* view) {
    waiting_.emplace_back(view);
    Watch();
    Schedule();
  }

  void MakeAll() {
    while (!waiting_.empty()) MakeNext();
  }

  int Waiting() {
    std::erase_if(waiting_, [](const QPointer<WaitingView>& view) { return !view; });
    return static_cast<int>(waiting_.size());
  }

  // Notes when a socket event is delivered.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == platform::SocketMessage::Type()) lastClientEvent_.start();
    return false;
  }

 private:
  // The socket events are taken by the engine's own filter of the application's events;
  // this one is installed after it, so that it sees each first.
  void Watch() {
    if (watching_) return;
    watching_ = true;
    QCoreApplication::instance()->installEventFilter(this);
  }

  qint64 QuietIn() const {
    return lastClientEvent_.isValid() ? QuietMs - lastClientEvent_.elapsed() : 0;
  }
  qint64 DueIn() const { return lastMade_.isValid() ? BusyIntervalMs - lastMade_.elapsed() : 0; }

  void Schedule() {
    if (timer_.isActive() || waiting_.empty()) return;
    timer_.start(
        static_cast<int>(std::clamp<qint64>(std::min(QuietIn(), DueIn()), 0, BusyIntervalMs)));
  }

  void Turn() {
    if (QuietIn() <= 0 || DueIn() <= 0) {
      bool made = false;
      while (!waiting_.empty() && !made) made = MakeNext();
      if (made) lastMade_.start();
    }
    Schedule();
  }

  // The next view's window, unless it wants none any more; whether one was made.
  bool MakeNext() {
    if (waiting_.empty()) return false;
    QPointer<WaitingView> view = waiting_.front();
    waiting_.pop_front();
    if (!view || !view->WantsWindow()) return false;
    view->MakeItsWindow();
    view->deleteLater();
    return true;
  }

  std::deque<QPointer<WaitingView>> waiting_;
  QTimer timer_;
  bool watching_ = false;
  QElapsedTimer lastClientEvent_;
  QElapsedTimer lastMade_;
};

WindowMaker& TheMaker() {
  static auto* maker = new WindowMaker;  // lives for the whole run, as its events' receiver
  return *maker;
}

}  // namespace

ConnectionView* WindowConsole::CreateConnectionView() {
  auto* view = new WaitingView(frmMain);
  TheMaker().Add(view);
  return view;
}

void MakeWaitingWindows() { TheMaker().MakeAll(); }

int WaitingWindows() { return TheMaker().Waiting(); }

void WindowConsole::ShowUserCount(int32_t count) {
  if (frmMain) frmMain->ShowUserCount(count);
}

void WindowConsole::ShowSocketCount(int32_t count) {
  if (frmMain) frmMain->ShowSocketCount(count);
}

void WindowConsole::ShowServerOnLine(bool online) {
  if (frmMain) frmMain->ShowServerOnLine(online);
}

void WindowConsole::AddServerLogLine(const std::string& line) {
  if (frmMainLog) frmMainLog->AddLine(line);
}

void WindowConsole::RequestClose() {
  if (frmMain) frmMain->close();
}

QObject* WindowConsole::NotifyWindow() {
  if (frmMain) return frmMain;
  return QCoreApplication::instance();
}

bool WindowConsole::AskYesNo(const std::string& text) {
  return QMessageBox::question(BoxParent(), QString::fromLatin1(ProgramTitle), Text(text),
                               QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

void WindowConsole::ShowError(const std::string& text) {
  // The error also goes to standard error, for an operator who started the program
  // from a terminal; on a screen nobody sees (offscreen) no box waits for an answer.
  std::fprintf(stderr, "kelvadon: %s\n", text.c_str());
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
  QMessageBox::critical(BoxParent(), QString::fromLatin1(ProgramTitle), Text(text),
                        QMessageBox::Ok);
}

std::optional<std::string> WindowConsole::AskLine(const std::string& title,
                                                  const std::string& prompt,
                                                  const std::string& initial) {
  bool ok = false;
  const QString text = QInputDialog::getText(BoxParent(), Text(title), Text(prompt),
                                             QLineEdit::Normal, Text(initial), &ok);
  if (!ok) return std::nullopt;
  return text.toLocal8Bit().toStdString();
}
