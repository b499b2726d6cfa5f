// The about box: the product's name and version, shown modally from "&About...".
#pragma once

#include <QDialog>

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
  void showEvent(QShowEvent* event) override;  // centred on the screen
};

extern TAboutBox* AboutBox;
