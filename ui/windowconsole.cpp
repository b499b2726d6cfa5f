#include "ui/windowconsole.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QMdiArea>
#include <QMessageBox>
#include <QPointer>
#include <QToolButton>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "core/log.h"
#include "core/state.h"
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

// While windows wait to be made, each turn of the event loop makes them for about this
// long (at least one): the clients' events of that turn go first.
constexpr qint64 MakingPerTurnNs = 2'000'000;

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
  explicit WaitingView(TfrmMain* frame) : frame_(frame) {}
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
  void TransferStarted(int32_t kind, const std::string& name, int64_t size,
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

// Makes the windows of the waiting views, oldest first, a few at each turn of the event
// loop: its turn is a posted event of low priority, which comes after the events that
// were waiting when it was posted.
class WindowMaker : public QObject {
 public:
  void Add(WaitingView* view) {
    waiting_.emplace_back(view);
    Post();
  }

  void MakeAll() {
    while (!waiting_.empty()) MakeNext();
  }

  int Waiting() {
    std::erase_if(waiting_, [](const QPointer<WaitingView>& view) { return !view; });
    return static_cast<int>(waiting_.size());
  }

  bool event(QEvent* event) override {
    if (event->type() != TurnEvent) return QObject::event(event);
    posted_ = false;
    QElapsedTimer clock;
    clock.start();
    do {
      MakeNext();
    } while (!waiting_.empty() && clock.nsecsElapsed() < MakingPerTurnNs);
    if (!waiting_.empty()) Post();
    return true;
  }

 private:
  static inline const QEvent::Type TurnEvent =
      static_cast<QEvent::Type>(QEvent::registerEventType());

  void Post() {
    if (posted_) return;
    posted_ = true;
    QCoreApplication::postEvent(this, new QEvent(TurnEvent), Qt::LowEventPriority);
  }

  // The next view's window, unless it wants none any more.
  void MakeNext() {
    if (waiting_.empty()) return;
    QPointer<WaitingView> view = waiting_.front();
    waiting_.pop_front();
    if (!view || !view->WantsWindow()) return;
    view->MakeItsWindow();
    view->deleteLater();
  }

  std::deque<QPointer<WaitingView>> waiting_;
  bool posted_ = false;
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
