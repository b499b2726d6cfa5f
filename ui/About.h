// The about box: the product's name and version, shown modally from "&About...".
#pragma once

#include <QDialog>
#include <QMargins>

class QFrame;
class QLabel;
class QPushButton;

class TAboutBox : public QDialog {
  Q_OBJECT

 public:
  explicit TAboutBox(QWidget* parent = nullptr);
  ~TAboutBox() override;

  QFrame* Panel1;  // lowered bevel around the two labels
  QLabel* ProductName;
  QLabel* Version;
  QPushButton* OKButton;  // the default button

 protected:
  void showEvent(QShowEvent* event) override;  // centred on the screen, frame included
  void moveEvent(QMoveEvent* event) override;  // centred again once the frame is known
  void changeEvent(QEvent* event) override;    // a new palette: the name's blue follows it

 private:
  // The product's name in blue, made lighter where the palette is dark.
  void ColourProductName();

  QMargins centredFrame_;  // the frame that the window system had told at the centring
};

extern TAboutBox* AboutBox;
