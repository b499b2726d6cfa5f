// The Logging Options dialog: the log categories of LogOptions, one box each, the
// server log file, which the server opens at its next start (or at a reload), and the
// date and time in front of every line of the log files.
#pragma once

#include <vector>

#include "ui/modaldialog.h"

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;

class TfrmLoggingOptions : public TModalDialog {
  Q_OBJECT

 public:
  explicit TfrmLoggingOptions(QWidget* parent = nullptr);
  ~TfrmLoggingOptions() override;

  QGroupBox* GroupBox1;  // " Log Types "
  QCheckBox* chkIncoming;
  QCheckBox* chkOutGoing;
  QCheckBox* chkControl;
  QCheckBox* chkData;
  QCheckBox* chkPuts;
  QCheckBox* chkGets;
  QCheckBox* chkMaint;
  QCheckBox* chkClosures;
  QCheckBox* chkInfo;
  QGroupBox* GroupBox2;  // "Log File"
  QLineEdit* edtLogFile;
  QCheckBox* chkLogAppend;
  QCheckBox* chkLogTimeStamps;  // "Log Time Stamps": file lines start with the date and time
  QPushButton* cmdOK;           // the default button
  QPushButton* cmdCancel;       // also Esc
  QPushButton* Button1;         // Help

 public slots:
  void cmdOKClick();
  void Button1Click();

 protected:
  void FormShow() override;

 private:
  // Each category's box with its bit, in the order of the group.
  struct Category {
    QCheckBox* box;
    int bit;
  };
  std::vector<Category> Categories() const;
};

extern TfrmLoggingOptions* frmLoggingOptions;
