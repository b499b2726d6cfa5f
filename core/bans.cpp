/*
 * Decides which client addresses are refused, from a parsed copy of the stored list and from bans
 * earned by failed logins. One BanState, reached through Bans(), holds everything. A failure
 * enters CountFailedLogin, which drops stale records, counts the new one and, at the threshold,
 * swaps that address's records for a ban and queues the closing of its connections. Bans end
 * lazily: lookups and listings first sweep out those whose time is up. Addresses are brought to
 * one form on entry, so that plain comparison serves both list and bans.
 */
#include "core/bans.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include "core/log.h"
#include "core/release.h"
#include "core/state.h"
#include "platform/sockets.h"

namespace {

// One failed login: when, and from where.
struct FailureRecord {
  BanClock::time_point at;
  ClientAddress address;
};

struct BanRecord {
  BanClock::time_point until;
  int failures = 0;
};

// "Banned Addresses" as it was last read, and its entries.
struct ListedAddresses {
  std::string text;
  std::vector<AddressPrefix> entries;
};

// Two pairs of members must change together. failureCounts holds, for each address, the number of
// its records in failures, without zero entries; bansByEnd holds one (until, address) pair for
// each entry of bans. EndBan and the Forget functions keep them in step.
struct BanState {
  std::function<BanClock::time_point()> clock;
  std::deque<FailureRecord> failures;          // oldest first
  std::map<ClientAddress, int> failureCounts;  // the records of each address
  std::map<ClientAddress, BanRecord> bans;
  std::set<std::pair<BanClock::time_point, ClientAddress>> bansByEnd;  // the same, soonest first
  ListedAddresses listed;
  bool closesPending = false;  // the connections of banned addresses are to be closed
};

BanState& Bans() {
  static BanState state;
  return state;
}

// An IPv4-mapped IPv6 address: ::ffff:a.b.c.d.
bool IsMapped(const uint8_t* bytes) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes, prefix, sizeof prefix) == 0;
}

// The twelve bytes after the address stay zero, which the defaulted comparison of ClientAddress
// relies on.
ClientAddress IPv4Address(const uint8_t* bytes) {
  ClientAddress address;
  std::memcpy(address.bytes.data(), bytes, 4);
  return address;
}

// A mapped address is reduced to its IPv4 form here, so a client that reaches an IPv6 socket over
// IPv4 meets the same entries, counts and bans as one on an IPv4 socket.
ClientAddress IPv6Address(const uint8_t* bytes) {
  if (IsMapped(bytes)) return IPv4Address(bytes + 12);
  ClientAddress address;
  address.ipv6 = true;
  std::memcpy(address.bytes.data(), bytes, 16);
  return address;
}

// The address with every bit beyond the first `bits` cleared.
ClientAddress Masked(ClientAddress address, int bits) {
  for (int i = 0; i < 16; ++i) {
    // How many leading bits of byte i survive. For a /20, bytes 0 and 1 keep 8, byte 2 keeps 4
    // (0xff00 >> 4 = 0x0ff0, cut to 0xf0) and the later ones keep 0, which gives the mask 0x00.
    const int kept = std::clamp(bits - 8 * i, 0, 8);
    address.bytes[i] &= static_cast<uint8_t>(0xff00 >> kept);
  }
  return address;
}

bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The entries of a list, as they stand in it.
std::vector<std::string> EntryTexts(const std::string& text) {
  std::vector<std::string> entries;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && IsSeparator(text[at])) ++at;
    // After trailing separators, `at` is already the end of the text, so `end` equals it and no
    // empty entry is made.
    const size_t end = std::find_if(text.begin() + at, text.end(), IsSeparator) - text.begin();
    if (end > at) entries.push_back(text.substr(at, end - at));
    at = end;
  }
  return entries;
}

bool ParseEntry(const std::string& entry, AddressPrefix& prefix) {
  const size_t slash = entry.find('/');
  const std::string addressText = entry.substr(0, slash);
  ClientAddress address;
  if (!ParseClientAddress(addressText, address)) return false;
  // The text's own family: an IPv4-mapped IPv6 text counts its bits as IPv6 does.
  const bool ipv6Text = addressText.find(':') != std::string::npos;
  const int textBits = ipv6Text ? 128 : 32;
  int bits = textBits;
  if (slash != std::string::npos) {
    const std::string digits = entry.substr(slash + 1);
    // Three digits at most, so std::stoi cannot overflow; a number such as 999 is then refused by
    // the range check. Signs and blanks fail the digit test.
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    bits = std::stoi(digits);
    if (bits > textBits) return false;
  }
  if (ipv6Text && !address.ipv6) {
    // ::ffff:a.b.c.d/n: an IPv4 prefix when it lies within the mapped range; a wider one
    // is a prefix of IPv6 addresses.
    if (bits >= 96) {
      bits -= 96;
    } else {
      // ParseClientAddress has already reduced the address to four bytes, so the text is parsed
      // again for all sixteen.
      uint8_t raw[16];
      platform::inet_pton(platform::PF_INET6_FAMILY, addressText.c_str(), raw);
      address.ipv6 = true;
      std::memcpy(address.bytes.data(), raw, 16);
    }
  }
  prefix.bits = bits;
  prefix.address = Masked(address, bits);
  return true;
}

// The entries of "Banned Addresses" in force. A stored list changed since it was last
// read is read again, and what in it is no address is logged and left out.
const std::vector<AddressPrefix>& ListedEntries() {
  ListedAddresses& listed = Bans().listed;
  // The text itself is the cache key, so each lookup costs a string comparison, and a bad entry is
  // logged once per change instead of at every connection.
  if (listed.text == Server.BannedAddresses) return listed.entries;
  listed.text = Server.BannedAddresses;
  listed.entries.clear();
  for (const std::string& entry : EntryTexts(listed.text)) {
    AddressPrefix prefix;
    if (ParseEntry(entry, prefix))
      listed.entries.push_back(prefix);
    else
      WriteServerLog("Banned Addresses: '" + entry + "' is not an address or prefix - ignored");
  }
  return listed.entries;
}

bool IsListed(const ClientAddress& address) {
  const std::vector<AddressPrefix>& entries = ListedEntries();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const AddressPrefix& prefix) { return prefix.Contains(address); });
}

void ForgetOldestFailure() {
  BanState& state = Bans();
  // Copied, because pop_front destroys the record before the count is looked up.
  const ClientAddress address = state.failures.front().address;
  state.failures.pop_front();
  if (--state.failureCounts[address] <= 0) state.failureCounts.erase(address);
}

// Forgets the failed logins older than the span within which they count together.
void ExpireFailures(BanClock::time_point now) {
  // Records are appended in clock order, so the loop can stop at the first one young enough. One
  // exactly ten minutes old is dropped.
  BanState& state = Bans();
  while (!state.failures.empty() && now - state.failures.front().at >= FailureSpan)
    ForgetOldestFailure();
}

void ForgetFailuresOf(const ClientAddress& address) {
  BanState& state = Bans();
  std::erase_if(state.failures,
                [&](const FailureRecord& record) { return record.address == address; });
  state.failureCounts.erase(address);
}

// Uses the iterator for both erasures, the set's first: the pair to find there is built from the
// map entry, which is gone after the second.
void EndBan(std::map<ClientAddress, BanRecord>::iterator ban) {
  BanState& state = Bans();
  state.bansByEnd.erase({ban->second.until, ban->first});
  state.bans.erase(ban);
}

// Tells every connection from a banned address BannedReply and closes it.
void CloseBannedConnections() {
  ExpireBans();
  // The loop releases other slots while some caller may be working on its own, so the current slot
  // is put back afterwards.
  const int current = Server.CurrentSlot;
  for (int slot = 1; slot <= MaxSlots; ++slot) {
    const Connection& c = Connections[slot];
    if (c.ControlSocket == 0) continue;
    const ClientAddress address = AddressOf(c);
    // Looks into the bans directly: the sweep at the top has already removed the ended ones, so
    // IsBanned need not repeat it for every slot.
    if (!IsListed(address) && !Bans().bans.contains(address)) continue;
    WriteServerLog("Banned address " + c.PeerAddressText + " - closing connection");
    ReleaseSlotBanned(slot);
  }
  Server.CurrentSlot = current;
}

// The connection whose login failed is in the middle of its command: the closes wait
// until the event being handled has ended, once for all the bans made meanwhile.
void CloseBannedConnectionsLater() {
  BanState& state = Bans();
  if (state.closesPending || !QCoreApplication::instance()) return;
  state.closesPending = true;
  QTimer::singleShot(0, QCoreApplication::instance(), [] {
    // Cleared before the closing starts, so that a ban made while connections are being closed can
    // queue another pass.
    Bans().closesPending = false;
    CloseBannedConnections();
  });
}

}  // namespace

std::string ClientAddress::Text() const {
  return ipv6 ? platform::inet_ntop(platform::PF_INET6_FAMILY, bytes.data())
              : platform::inet_ntop(platform::PF_INET_FAMILY, bytes.data());
}

ClientAddress AddressOf(const Connection& connection) {
  if (IsIPv6Client(connection)) return IPv6Address(connection.PeerAddr6.sin6_addr.Byte);
  uint8_t bytes[4];
  // s_addr is already in network order, so its bytes are copied as they lie in memory.
  std::memcpy(bytes, &connection.PeerAddr.sin_addr.s_addr, 4);
  return IPv4Address(bytes);
}

// A colon decides the family. On failure `address` is left as it was.
bool ParseClientAddress(const std::string& text, ClientAddress& address) {
  uint8_t bytes[16];
  if (text.find(':') != std::string::npos) {
    if (platform::inet_pton(platform::PF_INET6_FAMILY, text.c_str(), bytes) != 1) return false;
    address = IPv6Address(bytes);
    return true;
  }
  if (platform::inet_pton(platform::PF_INET_FAMILY, text.c_str(), bytes) != 1) return false;
  address = IPv4Address(bytes);
  return true;
}

bool AddressPrefix::Contains(const ClientAddress& other) const {
  return other.ipv6 == address.ipv6 && Masked(other, bits) == address;
}

bool ParseAddressList(const std::string& text, std::vector<AddressPrefix>& entries,
                      std::string& bad) {
  entries.clear();
  bad.clear();
  for (const std::string& entry : EntryTexts(text)) {
    AddressPrefix prefix;
    if (!ParseEntry(entry, prefix)) {
      bad = entry;
      return false;
    }
    entries.push_back(prefix);
  }
  return true;
}

// An entry is never empty, so an empty result can only mean that the whole text parsed.
std::string FirstBadAddressEntry(const std::string& text) {
  std::vector<AddressPrefix> entries;
  std::string bad;
  ParseAddressList(text, entries, bad);
  return bad;
}

std::string AddressListRefusal(const std::string& text) {
  const std::string bad = FirstBadAddressEntry(text);
  if (bad.empty()) return {};
  return "'" + bad +
         "' is not an address or prefix (such as 192.0.2.7, 192.0.2.0/24 or 2001:db8::/32)";
}

void SetBanClock(std::function<BanClock::time_point()> now) { Bans().clock = std::move(now); }

BanClock::time_point BanNow() {
  const BanState& state = Bans();
  return state.clock ? state.clock() : BanClock::now();
}

bool IsBanned(const ClientAddress& address) {
  if (IsListed(address)) return true;
  ExpireBans();
  return Bans().bans.contains(address);
}

// With a threshold of 3, failures at minutes 0, 4 and 9 ban the address at the third. At minutes
// 0, 4 and 10 the first has expired by then, and the count is 2.
void CountFailedLogin(const ClientAddress& address) {
  if (Server.BanAfterFailures <= 0) return;
  BanState& state = Bans();
  const BanClock::time_point now = BanNow();
  ExpireFailures(now);
  // An address banned already is on its way out: its connections close after this event.
  if (IsBanned(address)) return;
  state.failures.push_back({now, address});
  const int count = ++state.failureCounts[address];
  if (state.failures.size() > MaxFailureRecords) ForgetOldestFailure();
  if (count < Server.BanAfterFailures) return;

  // The records have served their purpose; once the ban ends, the address starts again from zero.
  ForgetFailuresOf(address);
  if (state.bans.size() >= MaxAutomaticBans)
    EndBan(state.bans.find(state.bansByEnd.begin()->second));
  const int minutes = std::max(1, Server.BanMinutes);
  const BanClock::time_point until = now + std::chrono::minutes(minutes);
  // No older ban of this address can exist here, because IsBanned returned false above; replacing
  // one would leave its old pair behind in bansByEnd.
  state.bans[address] = {until, count};
  state.bansByEnd.insert({until, address});
  WriteServerLog("Address " + address.Text() + " banned for " + std::to_string(minutes) +
                 " minutes after " + std::to_string(count) + " failed logins");
  CloseBannedConnectionsLater();
}

std::vector<AutomaticBan> AutomaticBans() {
  ExpireBans();
  std::vector<AutomaticBan> bans;
  for (const auto& [address, ban] : Bans().bans) bans.push_back({address, ban.until, ban.failures});
  return bans;
}

bool LiftBan(const ClientAddress& address) {
  const auto ban = Bans().bans.find(address);
  if (ban == Bans().bans.end()) return false;
  EndBan(ban);
  WriteServerLog("Ban of " + address.Text() + " lifted by the operator");
  return true;
}

void ExpireBans() {
  BanState& state = Bans();
  const BanClock::time_point now = BanNow();
  while (!state.bansByEnd.empty() && state.bansByEnd.begin()->first <= now) {
    // Copied, because EndBan erases the set element that holds it and the log line still needs it.
    const ClientAddress address = state.bansByEnd.begin()->second;
    EndBan(state.bans.find(address));
    WriteServerLog("Ban of " + address.Text() + " ended");
  }
}

void ApplyBannedAddresses() {
  // Called first for its log lines: with no connection open, the closing pass would not read the
  // list at all.
  ListedEntries();
  CloseBannedConnections();
}

// The clock stays, and so does closesPending: a pass already queued still runs and clears the flag
// itself.
void ForgetBans() {
  BanState& state = Bans();
  state.failures.clear();
  state.failureCounts.clear();
  state.bans.clear();
  state.bansByEnd.clear();
  state.listed = ListedAddresses{};
}

// Nothing is expired first, so records past the span are included until the next counted failure
// drops them.
size_t FailureRecordCount() { return Bans().failures.size(); }
