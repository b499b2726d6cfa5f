// The start-up picture: shown on top of everything, centred, while the server starts;
// it goes by itself 3.5 seconds after it appeared.
#pragma once

#include <QWidget>

class QLabel;
class QTimer;

class TfrmSplash : public QWidget {
  Q_OBJECT

 public:
  // The owner (the frame) destroys the splash with itself if the program ends first.
  explicit TfrmSplash(QWidget* owner);
  ~TfrmSplash() override;

  QLabel* Image1;  // the picture, filling the window
  QTimer* Timer1;  // 3500 ms, started when the window is shown

 protected:
  void showEvent(QShowEvent* event) override;  // FormShow: starts Timer1

 private slots:
  void Timer1Timer();  // stops the timer and destroys the window
};

constexpr int SplashWidth = 424;
constexpr int SplashHeight = 266;
constexpr int SplashMilliseconds = 3500;

// The splash while it exists; nullptr once it has gone.
extern TfrmSplash* frmSplash;
