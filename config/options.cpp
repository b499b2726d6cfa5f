/*
 * Edits the connection messages, the protocol and TLS settings and the limits on three tabs, and
 * moves them between Server, the controls and the registry. FormShow fills the controls, leaving
 * the limits page to ShowLimits. OK first checks the texts that can be wrong; the first bad one
 * goes to RefuseField, which brings up its tab and keeps the dialog open. Only then are the values
 * assigned and written, with StoreLimits also putting the transfer log and the ban list into
 * effect. The controls of the limits page come from MakeLimitsPage, which the constructor must
 * call before it builds the tab chain.
 */
#include "config/options.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "config/settings.h"
#include "core/bans.h"
#include "core/console.h"
#include "core/state.h"
#include "core/transferlog.h"
#include "ftp/security.h"
#include "platform/registry.h"
#include "platform/tls.h"

TfrmOptions* frmOptions = nullptr;

namespace {

// The memo shows one line per line of the text, whichever line ends it was stored with;
// its text joins them with CR LF.
QString MemoText(const std::string& text) {
  // The pair stands first in the pattern so that CR LF becomes one line break; with the lone CR
  // first it would become two. "a\r\nb\rc" shows as three lines.
  return AnsiText(text).replace(QRegularExpression(QStringLiteral("\r\n|\r")),
                                QStringLiteral("\n"));
}

// toPlainText separates lines with a bare LF, so the replacement cannot double a CR. A message
// that was stored with other line ends therefore comes back with CR LF after OK, even when nobody
// edited it.
std::string StoredText(const QPlainTextEdit* memo) {
  return AnsiBytes(memo->toPlainText().replace(QLatin1Char('\n'), QStringLiteral("\r\n")));
}

// The text of an edit as it is stored: the blanks around it dropped.
std::string PageText(const QLineEdit* edit) { return AnsiBytes(edit->text().trimmed()); }

// Only the verdict of ParsePortRange is wanted; the two numbers are dropped, and the setting stays
// a text. The caller deals with an empty text itself, as that means any port.
bool IsPortRange(const std::string& text) {
  int first = 0, last = 0;
  return ParsePortRange(text, first, last);
}

// A row of `form`: `field` behind its caption, whose mnemonic moves the focus to it.
void AddCaptionedRow(QFormLayout* form, const QString& caption, QWidget* field) {
  // A mnemonic has to be unique among the widgets visible together, and the O and C of the buttons
  // are visible with every tab. D may serve both the passive address and the download rate,
  // because their tabs never show at the same time.
  auto* label = new QLabel(caption);
  label->setBuddy(field);
  form->addRow(label, field);
}

// A field of a limit: a whole number from 0 (shown as "No limit") to `highest`.
QSpinBox* LimitBox(const char* name, int highest, const QString& suffix) {
  auto* box = new QSpinBox;
  box->setObjectName(QString::fromLatin1(name));
  box->setRange(0, highest);
  box->setSpecialValueText(QStringLiteral("No limit"));
  box->setSuffix(suffix);
  box->setAccelerated(true);
  return box;
}

}  // namespace

TfrmOptions::TfrmOptions(QWidget* parent)
    : TModalDialog(parent),
      PageControl1(new QTabWidget),
      TabSheet1(new QWidget),
      memWelcome(new QPlainTextEdit),
      memGoodbye(new QLineEdit),
      TabSheet2(new QWidget),
      chkExtensions(new QCheckBox(QStringLiteral("Protocol &extensions (FEAT, EPSV, EPRT, "
                                                 "MLSD, MLST, MDTM, REST ...)"))),
      edtPassivePorts(new QLineEdit),
      edtPassiveAddress(new QLineEdit),
      chkListenIPv6(new QCheckBox(QStringLiteral("Accept clients over IPv&6"))),
      edtTlsCertificate(new QLineEdit),
      edtTlsKey(new QLineEdit),
      cboRequireTls(new QComboBox),
      chkTlsSessionReuse(new QCheckBox(
          QStringLiteral("Data connections must resume their control connection's TLS &session"))),
      labFingerprint(new QLabel),
      cmdOK(Button("cmdOK", QStringLiteral("&OK"))),
      Button1(Button("Button1", QStringLiteral("&Cancel"))) {
  setObjectName(QStringLiteral("frmOptions"));
  setWindowTitle(QStringLiteral("Options"));
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  TabSheet1->setObjectName(QStringLiteral("TabSheet1"));
  memWelcome->setObjectName(QStringLiteral("memWelcome"));
  memGoodbye->setObjectName(QStringLiteral("memGoodbye"));

  // Without this, Tab would type a tab character into the memo and the keyboard could not leave it
  // along the tab chain.
  memWelcome->setTabChangesFocus(true);
  // With wrapping off, each line on screen is one line of the stored message.
  memWelcome->setLineWrapMode(QPlainTextEdit::NoWrap);
  memGoodbye->setMaxLength(GoodbyeMessageLength);

  auto* page = new QVBoxLayout(TabSheet1);
  page->addWidget(new QLabel(QStringLiteral("Welcome Message :")));
  page->addWidget(memWelcome);
  page->addWidget(new QLabel(QStringLiteral("Goodbye Message :")));
  page->addWidget(memGoodbye);
  PageControl1->addTab(TabSheet1, QStringLiteral("Connection Messages"));

  TabSheet2->setObjectName(QStringLiteral("TabSheet2"));
  chkExtensions->setObjectName(QStringLiteral("chkExtensions"));
  edtPassivePorts->setObjectName(QStringLiteral("edtPassivePorts"));
  edtPassiveAddress->setObjectName(QStringLiteral("edtPassiveAddress"));
  chkListenIPv6->setObjectName(QStringLiteral("chkListenIPv6"));
  chkExtensions->setToolTip(
      QStringLiteral("Answer the commands that today's clients use; off, every reply is as "
                     "it always was"));
  edtPassivePorts->setPlaceholderText(QStringLiteral("any port"));
  edtPassivePorts->setToolTip(
      QStringLiteral("The ports a passive data connection may use, as first-last (50000-50099)"));
  edtPassiveAddress->setPlaceholderText(QStringLiteral("the local address"));
  edtPassiveAddress->setToolTip(
      QStringLiteral("The IPv4 address that PASV names, for clients behind a NAT router"));
  chkListenIPv6->setToolTip(
      QStringLiteral("Also listen on IPv6, from the next time the server goes on line"));
  auto* protocol = new QFormLayout(TabSheet2);
  protocol->addRow(chkExtensions);
  AddCaptionedRow(protocol, QStringLiteral("Passive &ports :"), edtPassivePorts);
  AddCaptionedRow(protocol, QStringLiteral("Passive a&ddress :"), edtPassiveAddress);
  protocol->addRow(chkListenIPv6);

  edtTlsCertificate->setObjectName(QStringLiteral("edtTlsCertificate"));
  edtTlsKey->setObjectName(QStringLiteral("edtTlsKey"));
  cboRequireTls->setObjectName(QStringLiteral("cboRequireTls"));
  labFingerprint->setObjectName(QStringLiteral("labFingerprint"));
  edtTlsCertificate->setPlaceholderText(QStringLiteral("none: no FTP over TLS"));
  edtTlsCertificate->setToolTip(
      QStringLiteral("The PEM file of the server's certificate (and its chain); kelvadon "
                     "--make-certificate makes a self-signed one"));
  edtTlsKey->setPlaceholderText(QStringLiteral("in the certificate's file"));
  edtTlsKey->setToolTip(
      QStringLiteral("The PEM file of the certificate's key, without a passphrase"));
  // The position of an item is the number kept in Server.RequireTls and in the registry: 0, 1 or
  // 2. Reordering the items or inserting one before the end would change the meaning of settings
  // already stored.
  cboRequireTls->addItems({QStringLiteral("No: clients choose"),
                           QStringLiteral("For accounts with a password"),
                           QStringLiteral("For every account")});
  cboRequireTls->setToolTip(QStringLiteral("Who must use AUTH TLS before logging in"));
  chkTlsSessionReuse->setObjectName(QStringLiteral("chkTlsSessionReuse"));
  chkTlsSessionReuse->setToolTip(
      QStringLiteral("Off for clients that offer no TLS session on their data connections "
                     "(Python's ftplib, rclone); a data connection must still come from the "
                     "client's own address"));
  labFingerprint->setWordWrap(true);
  // Lets the operator copy the fingerprint to compare it elsewhere.
  labFingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse);
  AddCaptionedRow(protocol, QStringLiteral("TLS ce&rtificate :"), edtTlsCertificate);
  protocol->addRow(QString(), labFingerprint);
  AddCaptionedRow(protocol, QStringLiteral("TLS &key :"), edtTlsKey);
  AddCaptionedRow(protocol, QStringLiteral("Re&quire TLS :"), cboRequireTls);
  protocol->addRow(chkTlsSessionReuse);
  PageControl1->addTab(TabSheet2, QStringLiteral("Protocol"));
  // Has to run before the tab chains below, which name spnMaxPerAddress and spnBanMinutes; both
  // are created in this call.
  MakeLimitsPage();

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(PageControl1);
  layout->addLayout(ButtonRow({cmdOK, Button1}));
  resize(480, 360);

  // The order is made of three pieces that share their end points: this one ends at
  // spnMaxPerAddress, MakeLimitsPage links from there to spnBanMinutes, and the next one starts at
  // spnBanMinutes. A control added at either end of the limits page must be changed in both
  // places.
  TabChain({memWelcome, memGoodbye, chkExtensions, edtPassivePorts, edtPassiveAddress,
            chkListenIPv6, edtTlsCertificate, edtTlsKey, cboRequireTls, chkTlsSessionReuse,
            spnMaxPerAddress});
  TabChain({spnBanMinutes, cmdOK, Button1});  // MakeLimitsPage chains the page between

  connect(cmdOK, &QPushButton::clicked, this, &TfrmOptions::cmdOKClick);
  // textChanged also fires for setText, not just for typing, so the label follows every change of
  // the path. While a path is being typed, the label shows the message for the unfinished name.
  connect(edtTlsCertificate, &QLineEdit::textChanged, this, &TfrmOptions::edtTlsCertificateChange);
  connect(Button1, &QPushButton::clicked, this, &TfrmOptions::reject);
}

// A dialog that the global pointer does not name leaves it unchanged when it goes.
TfrmOptions::~TfrmOptions() {
  if (frmOptions == this) frmOptions = nullptr;
}

void TfrmOptions::FormShow() {
  memWelcome->setPlainText(MemoText(Server.WelcomeMessage));
  SetLimitedText(memGoodbye, Server.GoodbyeMessage, GoodbyeMessageLength);
  chkExtensions->setChecked(Server.ProtocolExtensions);
  edtPassivePorts->setText(AnsiText(Server.PassivePorts));
  edtPassiveAddress->setText(AnsiText(Server.PassiveAddress));
  chkListenIPv6->setChecked(Server.ListenIPv6);
  edtTlsCertificate->setText(AnsiText(Server.TlsCertificate));
  // setText emits nothing when the text is the same, yet the file behind that path may have been
  // replaced since the last showing. When the text does differ, the label is simply worked out
  // twice.
  edtTlsCertificateChange();  // also when the text is as it was
  edtTlsKey->setText(AnsiText(Server.TlsKey));
  cboRequireTls->setCurrentIndex(Server.RequireTls);
  chkTlsSessionReuse->setChecked(Server.TlsSessionReuse);
  ShowLimits();
  // The dialog may have been closed on another tab. The page is switched first because the memo
  // takes the focus at once only when its tab is visible.
  PageControl1->setCurrentWidget(TabSheet1);
  memWelcome->setFocus();
}

void TfrmOptions::cmdOKClick() {
  // The Protocol page and the banned addresses are checked whole before anything is
  // assigned or written: a text that cannot serve keeps the dialog open on its field,
  // with its message, and nothing has changed.
  const std::string ports = PageText(edtPassivePorts);
  // These trimmed copies are what the checks see and what is stored further down, so the value
  // written is the value that passed.
  const std::string address = PageText(edtPassiveAddress);
  const std::string certificate = PageText(edtTlsCertificate);
  const std::string key = PageText(edtTlsKey);
  std::string error;
  // An empty port range or address means that the setting is not used and skips its check. The
  // first refusal ends the click, so the operator sees one message at a time.
  if (!ports.empty() && !IsPortRange(ports))
    return RefuseField(edtPassivePorts, "'" + ports + "' is not a valid port range");
  if (!address.empty() && !IsDottedAddress(address))
    return RefuseField(edtPassiveAddress, "'" + address + "' is not a valid IPv4 address");
  // An empty refusal means that the list is accepted. Otherwise the first bad entry goes along, so
  // that RefuseField can select it inside a long list.
  if (const std::string refusal = AddressListRefusal(PageText(edtBannedAddresses));
      !refusal.empty())
    return RefuseField(edtBannedAddresses, refusal,
                       AnsiText(FirstBadAddressEntry(PageText(edtBannedAddresses))));
  if (!CheckServerCertificate(certificate, key, error)) {
    // A certificate that reads well leaves the key to blame.
    std::string unused;
    // Reads the certificate alone to find out which of the two files failed. The message of this
    // second attempt goes into its own variable, so that error still holds the one from the check
    // of the pair.
    const bool certificateReads =
        !platform::CertificateFileFingerprint(certificate, unused).empty();
    // Without a key path the key is expected in the certificate's file, so that field gets the
    // focus. With a key path, the certificate field gets it when the certificate does not read,
    // and the key field when it does.
    return RefuseField(key.empty() || !certificateReads ? edtTlsCertificate : edtTlsKey, error);
  }

  // The lambda refers to the local copies of the checked texts, so it must have run before this
  // method returns. Each value goes to Server first and is written to the registry from there.
  CloseWithOk([&] {
    platform::Registry& registry = OpenSettingsKey();
    Server.WelcomeMessage = StoredText(memWelcome);
    registry.WriteString(WelcomeMessageValue, Server.WelcomeMessage);
    Server.GoodbyeMessage = AnsiBytes(memGoodbye->text());
    registry.WriteString(GoodbyeMessageValue, Server.GoodbyeMessage);
    Server.ProtocolExtensions = chkExtensions->isChecked();
    registry.WriteBool(ProtocolExtensionsValue, Server.ProtocolExtensions);
    Server.PassivePorts = ports;
    registry.WriteString(PassivePortsValue, Server.PassivePorts);
    Server.PassiveAddress = address;
    registry.WriteString(PassiveAddressValue, Server.PassiveAddress);
    Server.ListenIPv6 = chkListenIPv6->isChecked();
    registry.WriteBool(ListenIPv6Value, Server.ListenIPv6);
    Server.TlsCertificate = certificate;
    registry.WriteString(TlsCertificateValue, Server.TlsCertificate);
    Server.TlsKey = key;
    registry.WriteString(TlsKeyValue, Server.TlsKey);
    Server.RequireTls = cboRequireTls->currentIndex();
    registry.WriteInteger(RequireTlsValue, Server.RequireTls);
    Server.TlsSessionReuse = chkTlsSessionReuse->isChecked();
    registry.WriteBool(TlsSessionReuseValue, Server.TlsSessionReuse);
    StoreLimits(registry);
    // The next TLS connection uses it; those that stand keep theirs.
    if (Server.ServerActive) LoadServerCertificate();
  });
}

void TfrmOptions::RefuseField(QLineEdit* field, const std::string& error, const QString& part) {
  ShowErrorBox(error);
  // The tab is found by asking each page whether it contains the field, so callers need not know
  // where a field sits and a field can move to another tab without changes here. The switch comes
  // before setFocus, as the field has to be visible to take the focus.
  for (int page = 0; page < PageControl1->count(); ++page)
    if (PageControl1->widget(page)->isAncestorOf(field)) PageControl1->setCurrentIndex(page);
  field->setFocus();
  const qsizetype at = part.isEmpty() ? -1 : field->text().indexOf(part);
  if (at < 0)
    field->selectAll();
  else
    field->setSelection(static_cast<int>(at), static_cast<int>(part.size()));
}

void TfrmOptions::edtTlsCertificateChange() {
  const std::string file = PageText(edtTlsCertificate);
  std::string error;
  const std::string fingerprint =
      file.empty() ? std::string() : platform::CertificateFileFingerprint(file, error);
  // 32 hex pairs: the second half of them on a line of its own.
  QString shown = AnsiText(fingerprint);
  // With one separator between the pairs, the text has 32 * 2 + 31 = 95 characters. 95 / 2 + 1 is
  // 48, just behind the 16th pair and its separator, so each line gets 16 pairs.
  if (!shown.isEmpty()) shown.insert(shown.size() / 2 + 1, QLatin1Char('\n'));
  // Three cases: no path, a path whose fingerprint could not be had, which shows the reason, and a
  // path with its fingerprint.
  labFingerprint->setText(file.empty()          ? QStringLiteral("FTP over TLS is off")
                          : fingerprint.empty() ? AnsiText(error)
                                                : QStringLiteral("SHA-256 fingerprint:\n") + shown);
}

// Called once, from the constructor, when PageControl1 already exists. The other methods rely on
// the members assigned here.
void TfrmOptions::MakeLimitsPage() {
  TabSheet3 = new QWidget;
  TabSheet3->setObjectName(QStringLiteral("TabSheet3"));
  spnMaxPerAddress = LimitBox("spnMaxPerAddress", HighestPerAddressLimit, QString());
  spnMaxDownloadRate = LimitBox("spnMaxDownloadRate", HighestRateLimit, QStringLiteral(" KiB/s"));
  spnMaxUploadRate = LimitBox("spnMaxUploadRate", HighestRateLimit, QStringLiteral(" KiB/s"));
  edtTransferLog = new QLineEdit;
  edtTransferLog->setObjectName(QStringLiteral("edtTransferLog"));
  spnMaxPerAddress->setToolTip(
      QStringLiteral("How many connections one client address may hold, logged in or not"));
  spnMaxDownloadRate->setToolTip(QStringLiteral("The most each download may send a second"));
  spnMaxUploadRate->setToolTip(QStringLiteral("The most each upload may receive a second"));
  edtTransferLog->setPlaceholderText(QStringLiteral("none"));
  edtTransferLog->setToolTip(
      QStringLiteral("A file that gets one line in the xferlog format for every file "
                     "transfer"));
  auto* limits = new QFormLayout(TabSheet3);
  AddCaptionedRow(limits, QStringLiteral("Connections per &address :"), spnMaxPerAddress);
  AddCaptionedRow(limits, QStringLiteral("&Download rate :"), spnMaxDownloadRate);
  AddCaptionedRow(limits, QStringLiteral("&Upload rate :"), spnMaxUploadRate);
  AddCaptionedRow(limits, QStringLiteral("&Transfer log :"), edtTransferLog);

  edtBannedAddresses = new QLineEdit;
  edtBannedAddresses->setObjectName(QStringLiteral("edtBannedAddresses"));
  edtBannedAddresses->setPlaceholderText(QStringLiteral("none"));
  edtBannedAddresses->setToolTip(
      QStringLiteral("Addresses and prefixes whose connections are always refused, separated "
                     "by commas: 192.0.2.7, 192.0.2.0/24, 2001:db8::/32"));
  spnBanAfterFailures = LimitBox("spnBanAfterFailures", HighestBanFailures, QString());
  // Replaces the text that LimitBox set, since 0 failures here means that no address is banned
  // automatically.
  spnBanAfterFailures->setSpecialValueText(QStringLiteral("Never"));
  spnBanAfterFailures->setToolTip(
      QStringLiteral("Ban an address whose logins fail this many times within ten minutes"));
  spnBanMinutes = new QSpinBox;
  spnBanMinutes->setObjectName(QStringLiteral("spnBanMinutes"));
  // The range starts at 1, so this box is not made by LimitBox: its special text would show "No
  // limit" for a ban of one minute.
  spnBanMinutes->setRange(1, HighestBanMinutes);
  spnBanMinutes->setSuffix(QStringLiteral(" minutes"));
  spnBanMinutes->setAccelerated(true);
  spnBanMinutes->setToolTip(QStringLiteral("How long an automatic ban lasts"));
  AddCaptionedRow(limits, QStringLiteral("&Banned addresses :"), edtBannedAddresses);
  AddCaptionedRow(limits, QStringLiteral("Ban after &failed logins :"), spnBanAfterFailures);
  AddCaptionedRow(limits, QStringLiteral("Ban &length :"), spnBanMinutes);
  PageControl1->addTab(TabSheet3, QStringLiteral("Limits"));
  TabChain({spnMaxPerAddress, spnMaxDownloadRate, spnMaxUploadRate, edtTransferLog,
            edtBannedAddresses, spnBanAfterFailures, spnBanMinutes});
}

// setValue clamps to the range of the box. A stored number above the highest value shows as that
// highest value, and OK then stores what is shown.
void TfrmOptions::ShowLimits() {
  spnMaxPerAddress->setValue(Server.MaxPerAddress);
  spnMaxDownloadRate->setValue(Server.MaxDownloadRate);
  spnMaxUploadRate->setValue(Server.MaxUploadRate);
  edtTransferLog->setText(AnsiText(Server.TransferLogName));
  edtBannedAddresses->setText(AnsiText(Server.BannedAddresses));
  spnBanAfterFailures->setValue(Server.BanAfterFailures);
  spnBanMinutes->setValue(Server.BanMinutes);
}

// Runs inside the OK step of cmdOKClick, with the key opened there, and counts on the list of
// banned addresses having been checked before.
void TfrmOptions::StoreLimits(platform::Registry& registry) {
  // The limits count from the next client and the next block of every transfer.
  Server.MaxPerAddress = spnMaxPerAddress->value();
  registry.WriteInteger(MaximumPerAddressValue, Server.MaxPerAddress);
  Server.MaxDownloadRate = spnMaxDownloadRate->value();
  registry.WriteInteger(MaximumDownloadRateValue, Server.MaxDownloadRate);
  Server.MaxUploadRate = spnMaxUploadRate->value();
  registry.WriteInteger(MaximumUploadRateValue, Server.MaxUploadRate);
  // Another transfer log is opened at once; the transfers that run are logged in it.
  const std::string transferLog = PageText(edtTransferLog);
  registry.WriteString(TransferLogValue, transferLog);
  // An unchanged name with a log in place keeps that log. An unchanged name without one tries to
  // open it again, so OK can be used to retry after the cause of a failure is gone. The name is
  // assigned before the call because OpenTransferLog is not passed one.
  if (transferLog != Server.TransferLogName || !Server.TransferLog) {
    Server.TransferLogName = transferLog;
    OpenTransferLog();
  }
  // The bans count from the next failed login; a newly listed address is refused from
  // the next client on, and its connections that stand are closed now.
  Server.BanAfterFailures = spnBanAfterFailures->value();
  registry.WriteInteger(BanAfterFailuresValue, Server.BanAfterFailures);
  Server.BanMinutes = spnBanMinutes->value();
  registry.WriteInteger(BanMinutesValue, Server.BanMinutes);
  // The new list has to be in Server before ApplyBannedAddresses, which takes no argument, is
  // called.
  Server.BannedAddresses = PageText(edtBannedAddresses);
  registry.WriteString(BannedAddressesValue, Server.BannedAddresses);
  ApplyBannedAddresses();
}
