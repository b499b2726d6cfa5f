// Bans of client addresses, over real loopback connections: the addresses and prefixes
// that "Banned Addresses" lists are refused before they get a window, IPv4 and IPv6;
// failed logins from several connections of one address ban it, on a clock that the
// test moves; and the failures remembered stay bounded under a flood.
#include <QMdiArea>
#include <QtTest>
#include <chrono>
#include <memory>

#include "config/settings.h"
#include "core/bans.h"
#include "core/listener.h"
#include "core/state.h"
#include "support/banclock.h"
#include "support/loopback.h"
#include "support/serverfixture.h"
#include "support/storedsettings.h"
#include "ui/main.h"

using testing::FtpClient;
using testing::ServerFixture;
using testing::ServerLogText;

namespace {

int SlotsInUse() {
  int count = 0;
  for (int slot = 1; slot <= MaxSlots; ++slot)
    if (Connections[slot].ControlSocket != 0) ++count;
  return count;
}

// The frame's windows: the server log's and those of the connected clients (a closed
// client's window leaves the list once the event that closed it has been handled).
int Windows(const ServerFixture& server) {
  return static_cast<int>(server.frame->MdiArea->subWindowList().size());
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

ClientAddress Address(const std::string& text) {
  ClientAddress address;
  if (!ParseClientAddress(text, address)) qFatal("not an address: %s", text.c_str());
  return address;
}

// A client of `address` (an IPv4 loopback address, or "::1"), connected, with the first
// reply it got.
std::unique_ptr<FtpClient> Connect(const ServerFixture& server, const std::string& address,
                                   std::string& reply) {
  auto client = std::make_unique<FtpClient>();
  const bool v6 = address.find(':') != std::string::npos;
  if (!client->Connect(server.port, 5000, v6 ? "::1" : "127.0.0.1", v6 ? "" : address))
    return nullptr;
  reply = client->ReadReply();
  return client;
}

}  // namespace

class TestBans : public QObject {
  Q_OBJECT

  std::unique_ptr<ServerFixture> server;

  // A server whose registry holds the defaults, IPv6 on, room for ten users, and the
  // settings given.
  void StartWith(const std::string& banned, int afterFailures, int minutes = 60) {
    server = std::make_unique<ServerFixture>();
    testing::WriteDefaultSettingsTo(server->registryFile);
    testing::SetStoredSetting(server->registryFile, ListenIPv6Value, 1);
    testing::SetStoredSetting(server->registryFile, MaximumUsersValue, 10);
    testing::SetStoredSetting(server->registryFile, BannedAddressesValue, banned);
    testing::SetStoredSetting(server->registryFile, BanAfterFailuresValue, afterFailures);
    testing::SetStoredSetting(server->registryFile, BanMinutesValue, minutes);
    server->AddAccount("bob", "secret", NewAccountFlags);
    QVERIFY(server->Start());
    QVERIFY(Server.ListenSocket6 > 0);
  }

 private slots:
  void init() { testing::HoldBanClock(); }
  void cleanup() {
    server.reset();
    testing::ReleaseBanClock();
  }

  // What a list holds: addresses and prefixes of both families, an IPv4-mapped IPv6
  // address as the IPv4 address it carries; and the first entry that is no address.
  void addressLists_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("banned");
    QTest::addColumn<QString>("bad");  // the entry that the list is refused for
    QTest::newRow("the address") << "192.0.2.7"
                                 << "192.0.2.7" << true << "";
    QTest::newRow("another address") << "192.0.2.7"
                                     << "192.0.2.8" << false << "";
    QTest::newRow("within a prefix") << "192.0.2.0/24"
                                     << "192.0.2.255" << true << "";
    QTest::newRow("beyond a prefix") << "192.0.2.0/24"
                                     << "192.0.3.0" << false << "";
    QTest::newRow("a prefix given with host bits") << "192.0.2.77/24"
                                                   << "192.0.2.1" << true << "";
    QTest::newRow("within /27") << "192.0.2.64/27"
                                << "192.0.2.95" << true << "";
    QTest::newRow("beyond /27") << "192.0.2.64/27"
                                << "192.0.2.96" << false << "";
    QTest::newRow("within an IPv6 prefix") << "2001:db8::/32"
                                           << "2001:db8:ffff::1" << true << "";
    QTest::newRow("beyond an IPv6 prefix") << "2001:db8::/32"
                                           << "2001:db9::1" << false << "";
    QTest::newRow("an IPv4-mapped client, an IPv4 entry") << "192.0.2.0/24"
                                                          << "::ffff:192.0.2.7" << true << "";
    QTest::newRow("an IPv4 client, an IPv4-mapped entry") << "::ffff:192.0.2.0/120"
                                                          << "192.0.2.9" << true << "";
    QTest::newRow("IPv4 entries spare IPv6") << "0.0.0.0/0"
                                             << "2001:db8::1" << false << "";
    QTest::newRow("IPv6 entries spare IPv4") << "::/0"
                                             << "192.0.2.7" << false << "";
    QTest::newRow("commas and blanks between") << " 10.0.0.1,  192.0.2.0/24 ,2001:db8::/32,"
                                               << "2001:db8::5" << true << "";
    QTest::newRow("empty") << ""
                           << "192.0.2.7" << false << "";
    QTest::newRow("an octet beyond 255") << "192.0.2.0/24, 192.0.2.300"
                                         << "192.0.2.7" << true << "192.0.2.300";
    QTest::newRow("an IPv4 prefix of 33 bits") << "192.0.2.0/33"
                                               << "192.0.2.7" << false << "192.0.2.0/33";
    QTest::newRow("an IPv6 prefix of 129 bits") << "2001:db8::/129"
                                                << "2001:db8::1" << false << "2001:db8::/129";
    QTest::newRow("a prefix without its length") << "192.0.2.0/"
                                                 << "192.0.2.7" << false << "192.0.2.0/";
    QTest::newRow("a signed length") << "10.0.0.0/+8"
                                     << "10.0.0.1" << false << "10.0.0.0/+8";
    QTest::newRow("a host name") << "example.org"
                                 << "192.0.2.7" << false << "example.org";
    QTest::newRow("a short IPv4 address") << "10.1"
                                          << "10.0.0.1" << false << "10.1";
    QTest::newRow("an IPv6 zone") << "fe80::1%eth0"
                                  << "fe80::1" << false << "fe80::1%eth0";
  }
  void addressLists() {
    QFETCH(QString, list);
    QFETCH(QString, address);
    QFETCH(bool, banned);
    QFETCH(QString, bad);
    std::vector<AddressPrefix> entries;
    std::string found;
    QCOMPARE(ParseAddressList(list.toStdString(), entries, found), bad.isEmpty());
    QCOMPARE(QString::fromStdString(found), bad);
    const std::string refusal = AddressListRefusal(list.toStdString());
    QCOMPARE(refusal.empty(), bad.isEmpty());
    if (!bad.isEmpty())
      QVERIFY2(Contains(refusal, "'" + bad.toStdString() + "' is not an address or prefix"),
               refusal.c_str());
    // A stored list with a bad entry bans what its other entries hold.
    Server.BannedAddresses = list.toStdString();
    QCOMPARE(IsBanned(Address(address.toStdString())), banned);
    ResetServerState();
  }

  // A listed client is told so and closed at once: it never gets a window, keeps no
  // slot, and the counters are as before it came; the server log names it.
  void listedAddressesAreRefusedBeforeAWindow_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("refused");
    QTest::newRow("an IPv4 address") << "127.0.0.2"
                                     << "127.0.0.2" << true;
    QTest::newRow("another IPv4 address") << "127.0.0.2"
                                          << "127.0.0.1" << false;
    QTest::newRow("within an IPv4 prefix") << "192.0.2.0/24, 127.0.0.2/31"
                                           << "127.0.0.3" << true;
    QTest::newRow("beyond an IPv4 prefix") << "192.0.2.0/24, 127.0.0.2/31"
                                           << "127.0.0.1" << false;
    QTest::newRow("an IPv6 address") << "::1"
                                     << "::1" << true;
    QTest::newRow("within an IPv6 prefix") << "2001:db8::/32, ::/64"
                                           << "::1" << true;
    QTest::newRow("beyond an IPv6 prefix") << "2001:db8::/32"
                                           << "::1" << false;
    QTest::newRow("an IPv4-mapped entry") << "::ffff:127.0.0.0/104"
                                          << "127.0.0.1" << true;
  }
  void listedAddressesAreRefusedBeforeAWindow() {
    QFETCH(QString, list);
    QFETCH(QString, from);
    QFETCH(bool, refused);
    StartWith(list.toStdString(), 0);
    const int sockets = Server.SocketCount;
    const int windows = Windows(*server);
    std::string reply;
    auto client = Connect(*server, from.toStdString(), reply);
    QVERIFY(client);
    if (!refused) {
      QVERIFY2(reply.rfind("220", 0) == 0, reply.c_str());
      QTRY_COMPARE(Server.UserCount, 1);
      QCOMPARE(Windows(*server), windows + 1);
      return;
    }
    QCOMPARE(reply, std::string(BannedReply));
    QVERIFY(client->Control().WaitClosed());
    QTRY_COMPARE(Server.SocketCount, sockets);
    QCOMPARE(Server.UserCount, 0);
    QCOMPARE(SlotsInUse(), 0);
    QCOMPARE(Windows(*server), windows);
    QCOMPARE(server->UsersShown(), std::string("000"));
    QCOMPARE(server->SocketsShown(), "00" + std::to_string(sockets));
    QVERIFY(Contains(ServerLogText(),
                     "Banned address " + from.toStdString() + " - closing connection"));
  }

  // The failed logins of one address add up over its connections: the one that makes
  // "Ban After Failures" bans it. Every connection of the address is told so and closed,
  // the next ones are refused, another address is served on; the ban ends after "Ban
  // Minutes" on the bans' clock.
  void failedLoginsFromSeveralConnectionsBanTheAddress() {
    StartWith("", 4, 60);
    std::string reply;
    auto a = Connect(*server, "127.0.0.1", reply);
    auto b = Connect(*server, "127.0.0.1", reply);
    auto other = Connect(*server, "127.0.0.2", reply);
    QVERIFY(a && b && other);
    QCOMPARE(a->Command("USER bob"), std::string("331 User name OK - need password."));
    for (int guess = 0; guess < 2; ++guess)
      QCOMPARE(a->Command("PASS guess"), std::string("530 Incorrect password - Not logged in."));
    QCOMPARE(other->Command("USER nobody"),
             std::string("530 User name unrecognised - Not logged in"));
    QCOMPARE(b->Command("USER nobody"), std::string("530 User name unrecognised - Not logged in"));
    QCOMPARE(b->Command("USER bob"), std::string("331 User name OK - need password."));
    QVERIFY(AutomaticBans().empty());  // three so far
    QCOMPARE(b->Command("PASS guess"), std::string(BannedReply));
    QCOMPARE(a->ReadReply(), std::string(BannedReply));
    QVERIFY(a->Control().WaitClosed() && b->Control().WaitClosed());
    QTRY_COMPARE(Server.UserCount, 1);
    const std::string log = ServerLogText();
    QVERIFY2(Contains(log, "Address 127.0.0.1 banned for 60 minutes after 4 failed logins"),
             log.c_str());
    QCOMPARE(AutomaticBans().size(), size_t(1));
    QCOMPARE(AutomaticBans()[0].failures, 4);

    // The windows: the server log's, and the other address's (the closed ones are gone).
    QTRY_COMPARE(Windows(*server), 2);
    const int sockets = Server.SocketCount;
    auto refused = Connect(*server, "127.0.0.1", reply);
    QCOMPARE(reply, std::string(BannedReply));
    QVERIFY(refused->Control().WaitClosed());
    QTRY_COMPARE(Server.SocketCount, sockets);
    QCOMPARE(Server.UserCount, 1);
    QCOMPARE(SlotsInUse(), 1);
    QCOMPARE(Windows(*server), 2);
    QCOMPARE(server->UsersShown(), std::string("001"));
    QCOMPARE(other->Command("USER bob"), std::string("331 User name OK - need password."));

    testing::MoveBanClock(std::chrono::minutes(59));
    auto stillRefused = Connect(*server, "127.0.0.1", reply);
    QCOMPARE(reply, std::string(BannedReply));
    testing::MoveBanClock(std::chrono::minutes(1));
    auto served = Connect(*server, "127.0.0.1", reply);
    QVERIFY2(reply.rfind("220", 0) == 0, reply.c_str());
    QVERIFY(Contains(ServerLogText(), "Ban of 127.0.0.1 ended"));
    QVERIFY(AutomaticBans().empty());
    // It starts again from nothing: one failure bans nobody.
    QCOMPARE(served->Command("USER nobody"),
             std::string("530 User name unrecognised - Not logged in"));
    QCOMPARE(served->Command("USER bob"), std::string("331 User name OK - need password."));
    QTRY_COMPARE(Server.UserCount, 2);
  }

  // Failures count together only within ten minutes; the operator's refusal of a login
  // is no failure that counts; with "Ban After Failures" 0 nothing is counted at all.
  void onlyGuessesWithinTenMinutesCount() {
    StartWith("", 2, 60);
    server->AddAccount("guarded", "guarded", NewAccountFlags | ManualAuth);
    server->answer = false;
    std::string reply;
    auto client = Connect(*server, "127.0.0.1", reply);
    QVERIFY(client);
    for (int refusal = 0; refusal < 3; ++refusal) {
      QCOMPARE(client->Command("USER guarded"), std::string("331 User name OK - need password."));
      QCOMPARE(client->Command("PASS guarded"),
               std::string("530 Not Logged in - connection manually refused"));
    }
    QCOMPARE(server->questions.size(), size_t(3));
    QCOMPARE(FailureRecordCount(), size_t(0));

    QCOMPARE(client->Command("USER nobody"),
             std::string("530 User name unrecognised - Not logged in"));
    testing::MoveBanClock(std::chrono::minutes(10));
    QCOMPARE(client->Command("USER nobody"),
             std::string("530 User name unrecognised - Not logged in"));
    QVERIFY(AutomaticBans().empty());
    testing::MoveBanClock(std::chrono::minutes(9));
    // The reply to the command, then the ban.
    QCOMPARE(client->Command("USER nobody"),
             std::string("530 User name unrecognised - Not logged in"));
    QCOMPARE(client->ReadReply(), std::string(BannedReply));
    QVERIFY(client->Control().WaitClosed());

    // Off: the failures are not even remembered.
    Server.BanAfterFailures = 0;
    QVERIFY(LiftBan(Address("127.0.0.1")));
    auto again = Connect(*server, "127.0.0.1", reply);
    QVERIFY(reply.rfind("220", 0) == 0);
    for (int guess = 0; guess < 5; ++guess)
      QCOMPARE(again->Command("USER nobody"),
               std::string("530 User name unrecognised - Not logged in"));
    QCOMPARE(FailureRecordCount(), size_t(0));
    QVERIFY(AutomaticBans().empty());
  }

  // A flood of failures from many addresses keeps the most recent ones only: an address
  // whose failure was pushed out starts again, and the number remembered stays at the
  // bound. The automatic bans are bounded the same way, dropping the one that ends first.
  void aFloodOfFailuresKeepsTheMostRecent() {
    StartWith("", 2, 60);
    const ClientAddress early = Address("192.0.2.1");
    CountFailedLogin(early);
    ClientAddress last;
    for (size_t i = 0; i < MaxFailureRecords; ++i) {
      last = Address("10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) +
                     "." + std::to_string(i & 255));
      CountFailedLogin(last);
    }
    QCOMPARE(FailureRecordCount(), MaxFailureRecords);
    QVERIFY(AutomaticBans().empty());
    CountFailedLogin(early);
    QVERIFY(!IsBanned(early));
    CountFailedLogin(last);
    QVERIFY(IsBanned(last));
    // Each failure beyond the bound pushed the oldest out; last's two went with its ban.
    QCOMPARE(FailureRecordCount(), MaxFailureRecords - 2);

    ForgetBans();
    Server.BanAfterFailures = 1;
    CountFailedLogin(last);
    testing::MoveBanClock(std::chrono::seconds(1));
    const auto flooder = [](size_t i) {
      return Address("172.16." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255));
    };
    for (size_t i = 1; i < MaxAutomaticBans; ++i) CountFailedLogin(flooder(i));
    QCOMPARE(AutomaticBans().size(), MaxAutomaticBans);
    QVERIFY(IsBanned(last));
    CountFailedLogin(Address("203.0.113.9"));
    QCOMPARE(AutomaticBans().size(), MaxAutomaticBans);
    QVERIFY(IsBanned(Address("203.0.113.9")));
    QVERIFY(!IsBanned(last));  // of them all, its ban would have ended first
    QVERIFY(IsBanned(flooder(1)));
  }
};

QTEST_MAIN(TestBans)
#include "tst_bans.moc"
