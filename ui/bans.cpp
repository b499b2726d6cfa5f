/*
 * Fills a list with the automatic bans that the core reports and lets the operator lift one.
 * Showing the window fills the list and starts a one-second timer, and hiding it stops the timer.
 * Each tick, and each lift, goes through tmrRefreshTimer, which rebuilds the rows only when the
 * addresses differ and otherwise rewrites their texts. The rows keep no link to the bans: the
 * address text in the first column identifies both the selection and the ban to lift.
 */
#include "ui/bans.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/bans.h"
#include "core/state.h"
#include "ui/help.h"

TfrmBans* frmBans = nullptr;

namespace {

enum Columns { AddressColumn, FailuresColumn, TimeLeftColumn };

}  // namespace

TfrmBans::TfrmBans(QWidget* parent)
    : TModalDialog(parent),
      lstBans(new QTreeWidget),
      labNote(new QLabel),
      cmdLift(Button("cmdLift", QStringLiteral("&Lift Ban"))),
      Button1(Button("Button1", QStringLiteral("&Close"))),
      Button3(Button("Button3", QStringLiteral("&Help"))),
      tmrRefresh(new QTimer(this)) {
  setObjectName(QStringLiteral("frmBans"));
  setWindowTitle(QStringLiteral("Banned Addresses"));
  lstBans->setObjectName(QStringLiteral("lstBans"));
  labNote->setObjectName(QStringLiteral("labNote"));
  tmrRefresh->setObjectName(QStringLiteral("tmrRefresh"));

  lstBans->setColumnCount(3);
  lstBans->setHeaderLabels(
      {QStringLiteral("Address"), QStringLiteral("Failed logins"), QStringLiteral("Time left")});
  lstBans->setRootIsDecorated(false);
  lstBans->setUniformRowHeights(true);
  lstBans->setSelectionMode(QAbstractItemView::SingleSelection);
  lstBans->header()->setStretchLastSection(false);
  lstBans->header()->setSectionResizeMode(AddressColumn, QHeaderView::Stretch);
  lstBans->header()->setSectionResizeMode(FailuresColumn, QHeaderView::ResizeToContents);
  lstBans->header()->setSectionResizeMode(TimeLeftColumn, QHeaderView::ResizeToContents);
  labNote->setWordWrap(true);
  cmdLift->setEnabled(false);
  cmdLift->setToolTip(QStringLiteral("Let the selected address connect again"));

  // The widgets made above without a parent get this window as theirs through the layout, and so
  // are destroyed with it.
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(cmdLift);
  buttons->addStretch();
  buttons->addWidget(Button1);
  buttons->addWidget(Button3);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(labNote);
  layout->addWidget(lstBans);
  layout->addLayout(buttons);
  resize(440, 300);

  setTabOrder(lstBans, cmdLift);
  setTabOrder(cmdLift, Button1);
  setTabOrder(Button1, Button3);

  // Only the interval is set here; FormShow starts the timer, so a window created but not shown
  // polls nothing.
  tmrRefresh->setInterval(RefreshMilliseconds);
  connect(tmrRefresh, &QTimer::timeout, this, &TfrmBans::tmrRefreshTimer);
  connect(lstBans, &QTreeWidget::itemSelectionChanged, this,
          [this] { cmdLift->setEnabled(!lstBans->selectedItems().isEmpty()); });
  connect(cmdLift, &QPushButton::clicked, this, &TfrmBans::cmdLiftClick);
  connect(Button1, &QPushButton::clicked, this, &TfrmBans::accept);
  connect(Button3, &QPushButton::clicked, this, &TfrmBans::Button3Click);
}

// The global pointer is cleared only if it points to this window, so destroying a second instance
// leaves it alone. Once it is null, CreateDialogs can make the window again.
TfrmBans::~TfrmBans() {
  if (frmBans == this) frmBans = nullptr;
}

// Adding 999 before the division rounds up: 1 ms gives 1 second, "0:00:01", and 59001 ms gives 60
// seconds, "0:01:00". Zero or less gives "0:00:00". Hours are neither padded nor wrapped into
// days, so 90000 seconds read "25:00:00".
QString TfrmBans::TimeLeftText(qint64 milliseconds) {
  const qint64 seconds = milliseconds <= 0 ? 0 : (milliseconds + 999) / 1000;
  return QStringLiteral("%1:%2:%3")
      .arg(seconds / 3600)
      .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
      .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void TfrmBans::FormShow() {
  // The first tick comes a whole interval after the start, so the list is filled here first.
  tmrRefreshTimer();
  tmrRefresh->start();
  lstBans->setFocus();
}

void TfrmBans::hideEvent(QHideEvent* event) {
  tmrRefresh->stop();
  TModalDialog::hideEvent(event);
}

void TfrmBans::tmrRefreshTimer() {
  const std::vector<AutomaticBan> bans = AutomaticBans();
  // One reading of the clock serves all rows, so their times are measured from the same moment.
  const BanClock::time_point now = BanNow();
  const QTreeWidgetItem* current = lstBans->currentItem();
  // The address is copied as text because clear() below destroys the items.
  const QString selected =
      current && current->isSelected() ? current->text(AddressColumn) : QString();

  // The same addresses as before: only their times change, and the list keeps its place.
  bool same = lstBans->topLevelItemCount() == static_cast<int>(bans.size());
  // Rows are compared only when the counts match, which keeps bans[row] in range. The same
  // addresses in another order count as different.
  for (int row = 0; same && row < lstBans->topLevelItemCount(); ++row)
    same = lstBans->topLevelItem(row)->text(AddressColumn) ==
           QString::fromStdString(bans[row].address.Text());
  if (!same) {
    lstBans->clear();
    for (const AutomaticBan& ban : bans) {
      auto* item = new QTreeWidgetItem(lstBans);
      item->setText(AddressColumn, QString::fromStdString(ban.address.Text()));
      item->setTextAlignment(FailuresColumn, Qt::AlignRight | Qt::AlignVCenter);
      item->setTextAlignment(TimeLeftColumn, Qt::AlignRight | Qt::AlignVCenter);
      if (item->text(AddressColumn) == selected) {
        lstBans->setCurrentItem(item);
        item->setSelected(true);
      }
    }
  }
  // Row and ban now agree index by index, whether the rows were kept or rebuilt.
  for (int row = 0; row < lstBans->topLevelItemCount(); ++row) {
    QTreeWidgetItem* item = lstBans->topLevelItem(row);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(bans[row].until - now).count();
    item->setText(FailuresColumn, QString::number(bans[row].failures));
    item->setText(TimeLeftColumn, TimeLeftText(left));
  }
  // If the selected address is no longer banned, a rebuild leaves nothing selected and the button
  // goes grey.
  cmdLift->setEnabled(!lstBans->selectedItems().isEmpty());

  QString note;
  if (bans.empty())
    note = QStringLiteral("No address is banned after failed logins now.");
  else if (bans.size() == 1)
    note = QStringLiteral("1 address is banned after failed logins.");
  else
    note = QStringLiteral("%1 addresses are banned after failed logins.").arg(bans.size());
  if (Server.BanAfterFailures == 0)
    note += QStringLiteral(" Automatic bans are off (Tools, Options, Limits).");
  note += QStringLiteral(" The addresses that Tools, Options, Limits lists are always refused.");
  labNote->setText(note);
}

void TfrmBans::cmdLiftClick() {
  const QList<QTreeWidgetItem*> items = lstBans->selectedItems();
  if (items.isEmpty()) return;
  ClientAddress address;
  // Text that does not parse lifts nothing, but the list is still refreshed at once instead of at
  // the next tick.
  if (ParseClientAddress(items.first()->text(AddressColumn).toStdString(), address))
    LiftBan(address);
  tmrRefreshTimer();
}

void TfrmBans::Button3Click() { ShowHelpTopic("Bans"); }
