#include "ui/About.h"

#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/palette.h"
#include "ui/placement.h"

TAboutBox* AboutBox = nullptr;

namespace {

// Arial, or a font of the same metrics where Arial is not installed.
QFont ProductFont() {
  QFont font;
  font.setFamilies(
      {QStringLiteral("Arial"), QStringLiteral("Liberation Sans"), QStringLiteral("Arimo")});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(16);
  font.setBold(true);
  return font;
}

}  // namespace

TAboutBox::TAboutBox(QWidget* parent)
    : QDialog(parent),
      Panel1(new QFrame),
      ProductName(new QLabel(QStringLiteral("Tollerwyn FTP Server"))),
      Version(new QLabel(QStringLiteral("Version 2.0 For Windows 95 & NT"))),
      OKButton(new QPushButton(QStringLiteral("OK"))) {
  setObjectName(QStringLiteral("AboutBox"));
  setWindowTitle(QStringLiteral("Tollerwyn FTP Server V2.0"));
  // A title and a close button, nothing else: no minimise or maximise button.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(298, 188);

  Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  ProductName->setObjectName(QStringLiteral("ProductName"));
  ProductName->setFont(ProductFont());
  ColourProductName();
  ProductName->setAlignment(Qt::AlignCenter);
  Version->setObjectName(QStringLiteral("Version"));
  Version->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  Version->setTextFormat(Qt::PlainText);
  auto* panelLayout = new QVBoxLayout(Panel1);
  panelLayout->setContentsMargins(12, 12, 12, 12);
  panelLayout->addStretch();
  panelLayout->addWidget(ProductName);
  panelLayout->addStretch();
  panelLayout->addWidget(Version);

  OKButton->setObjectName(QStringLiteral("OKButton"));
  OKButton->setDefault(true);
  connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->addWidget(Panel1, 1);
  layout->addWidget(OKButton, 0, Qt::AlignHCenter);
}

TAboutBox::~TAboutBox() {
  if (AboutBox == this) AboutBox = nullptr;
}

void TAboutBox::ColourProductName() {
  QPalette blue = ProductName->palette();
  blue.setColor(QPalette::WindowText, ReadableOn(Qt::blue, palette().color(QPalette::Window)));
  ProductName->setPalette(blue);
}

void TAboutBox::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) ColourProductName();
}

void TAboutBox::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  CentreOnScreen(this);
  centredFrame_ = WindowFrame(this);
}

void TAboutBox::moveEvent(QMoveEvent* event) {
  QDialog::moveEvent(event);
  // A window manager tells the frame once the box is on the screen, and the box moves
  // into it: centred again for the frame it really has. The operator's own moves leave
  // the frame as it was.
  if (!isVisible() || WindowFrame(this) == centredFrame_) return;
  centredFrame_ = WindowFrame(this);
  CentreOnScreen(this);
}
