/*
 * Shows the start-up picture for a fixed time: showing the window centres it and starts the timer,
 * whose timeout hides and deletes it.
 */
#include "ui/splash.h"

#include <QLabel>
#include <QTimer>

#include "ui/icons.h"
#include "ui/placement.h"

TfrmSplash* frmSplash = nullptr;

TfrmSplash::TfrmSplash(QWidget* owner)
    : QWidget(owner, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      Image1(new QLabel(this)),
      Timer1(new QTimer(this)) {
  frmSplash = this;
  setObjectName(QStringLiteral("frmSplash"));
  setFixedSize(SplashWidth, SplashHeight);
  Image1->setGeometry(0, 0, SplashWidth, SplashHeight);
  Image1->setPixmap(ConsolePicture(QStringLiteral(":/splash.svg"), QSize(SplashWidth, SplashHeight),
                                   devicePixelRatioF()));
  // Never earlier than its interval: a coarse timer may fire a little early.
  Timer1->setTimerType(Qt::PreciseTimer);
  Timer1->setInterval(SplashMilliseconds);
  connect(Timer1, &QTimer::timeout, this, &TfrmSplash::Timer1Timer);
  CentreOnScreen(this);
}

TfrmSplash::~TfrmSplash() {
  // Compared first, so that an older splash does not clear the pointer to a newer one.
  if (frmSplash == this) frmSplash = nullptr;
}

void TfrmSplash::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  CentreOnScreen(this);
  // A repeated showing does not restart a running countdown.
  if (!Timer1->isActive()) Timer1->start();
}

void TfrmSplash::Timer1Timer() {
  Timer1->stop();
  hide();
  // Deferred to the event loop, because Timer1, whose signal is being handled here, is destroyed
  // with its parent window.
  deleteLater();
}
