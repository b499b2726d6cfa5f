// Bans of client addresses. An address that "Banned Addresses" lists (alone or within a
// prefix) is refused always; an address whose logins fail "Ban After Failures" times
// within ten minutes, over all its connections together, is banned for "Ban Minutes".
// A banned address's connections are told BannedReply and closed, before a new one gets
// a window or keeps a slot. The automatic bans and the failures that lead to them live
// in memory only: a new run of the program starts without them.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Connection;

constexpr char BannedReply[] = "421 Access from your address is not allowed";
// The span within which failed logins from one address count together.
constexpr std::chrono::minutes FailureSpan{10};
// The failed logins remembered, at most: the most recent; the oldest are forgotten first,
// so that a flood of failures from many addresses cannot grow the server's memory.
constexpr size_t MaxFailureRecords = 10000;
// The automatic bans that stand at once, at most; beyond them, a new ban takes the place
// of the one that would end first.
constexpr size_t MaxAutomaticBans = 10000;

// A client's address as the bans compare it. An IPv4-mapped IPv6 address (::ffff:a.b.c.d)
// is the IPv4 address that it carries.
struct ClientAddress {
  bool ipv6 = false;
  std::array<uint8_t, 16> bytes{};  // network order; an IPv4 address in the first four
  auto operator<=>(const ClientAddress&) const = default;
  // "192.0.2.7", "2001:db8::1".
  std::string Text() const;
};

// The address of a connection's client.
ClientAddress AddressOf(const Connection& connection);
// An address text, IPv4 or IPv6; false for anything else.
bool ParseClientAddress(const std::string& text, ClientAddress& address);

// An entry of "Banned Addresses": an address, or the first `bits` bits of one.
struct AddressPrefix {
  ClientAddress address;  // the bits beyond the prefix are 0
  int bits = 0;
  bool Contains(const ClientAddress& address) const;
};

// The entries of a "Banned Addresses" text: addresses ("192.0.2.7", "2001:db8::1") and
// prefixes ("192.0.2.0/24", "2001:db8::/32"), separated by commas or blanks. False at
// the first entry that is neither, with that entry in `bad`; the entries before it are
// in `entries`.
bool ParseAddressList(const std::string& text, std::vector<AddressPrefix>& entries,
                      std::string& bad);
// Why a "Banned Addresses" text cannot be stored, naming its first bad entry; empty when
// it can.
std::string AddressListRefusal(const std::string& text);
// The entry that AddressListRefusal names, as it stands in the text; empty when none.
std::string FirstBadAddressEntry(const std::string& text);

// The clock that the bans count their time by: steady, the system's unless a test gives
// its own (nullptr gives the system's back).
using BanClock = std::chrono::steady_clock;
void SetBanClock(std::function<BanClock::time_point()> now);
BanClock::time_point BanNow();

// Whether a connection from `address` is refused now: "Banned Addresses" holds it, or an
// automatic ban stands for it.
bool IsBanned(const ClientAddress& address);
// A failed login from `address`. While "Ban After Failures" is not 0, it is remembered,
// and the one that makes that many within FailureSpan bans the address for "Ban
// Minutes": that is logged, and every connection from it is told BannedReply and closed
// once the event being handled has ended.
void CountFailedLogin(const ClientAddress& address);

// An automatic ban in force.
struct AutomaticBan {
  ClientAddress address;
  BanClock::time_point until;  // when it ends
  int failures = 0;            // the failed logins that led to it
};
// The automatic bans in force now, in the order of their addresses.
std::vector<AutomaticBan> AutomaticBans();
// The operator lifts the ban of `address` (logged); false when none stood.
bool LiftBan(const ClientAddress& address);
// Ends the automatic bans whose time is up, each logged.
void ExpireBans();
// "Banned Addresses" may have changed (the dialog's OK, a reload): its entries that are
// no address are logged, and every connection from an address that it holds now is told
// BannedReply and closed.
void ApplyBannedAddresses();
// Forgets every automatic ban and every failed login (a new run of the server state).
void ForgetBans();
// The failed logins remembered now.
size_t FailureRecordCount();
