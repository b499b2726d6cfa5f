// The registry over one SQLite file. Two tables: "keys" lists every key path (without a
// leading backslash, relative to the hive; the hive itself is the empty path and is never
// stored), "values" holds every named value of every key. Both compare without regard to
// case (COLLATE NOCASE), which SQLite does for the ASCII letters only; a value name with
// other letters is matched by the accessor itself (SameValueName), over the same tables,
// so that the file stays what the sqlite3 tool reads and writes. The layout is fixed so that an
// operator can script accounts with the sqlite3 tool, and a file that does not have exactly this
// layout is refused, never converted: it may be another program's database.
#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <QStringDecoder>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

namespace platform {

namespace {

constexpr const char* KeysTable =
    "CREATE TABLE IF NOT EXISTS keys  (path TEXT PRIMARY KEY COLLATE NOCASE);";
constexpr const char* ValuesTable =
    "CREATE TABLE IF NOT EXISTS \"values\" (key TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL "
    "COLLATE NOCASE, type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY (key, name));";

// How long a statement waits for another program's lock before it fails.
constexpr int BusyTimeoutMs = 200;

// Splits a key path on backslashes, dropping empty segments, and joins it again.
std::string NormalizePath(const std::string& path) {
  std::string result;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      if (!result.empty()) result += '\\';
      result.append(path, start, end - start);
    }
    start = end + 1;
  }
  return result;
}

// Creates every missing folder of `folder`, each entered by its owner only.
void MakeFolders(const std::string& file, const std::string& folder) {
  if (folder.empty()) return;
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode))
      throw RegistryError(file + ": cannot create the registry: " + folder + " is not a folder");
    return;
  }
  const size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeFolders(file, folder.substr(0, slash));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw RegistryError(file + ": cannot create the folder " + folder + ": " +
                        std::strerror(errno));
}

bool IsAscii(const std::string& text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) > 127) return false;
  return true;
}

bool SameAsciiLetters(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The case-folded letters of a UTF-8 text; nothing when the bytes are not UTF-8.
std::optional<QString> FoldedUtf8(const std::string& text) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString decoded = decoder(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
  if (decoder.hasError()) return std::nullopt;
  return decoded.toCaseFolded();
}

// Names with a byte beyond ASCII, as SQLite's GLOB reads them (an invalid UTF-8 byte
// too is a character beyond ASCII there).
constexpr char BeyondAsciiPattern[] = "*[^\x01-\x7f]*";

}  // namespace

bool SameValueName(const std::string& a, const std::string& b) {
  if (SameAsciiLetters(a, b)) return true;
  if (IsAscii(a) && IsAscii(b)) return false;
  const std::optional<QString> foldedA = FoldedUtf8(a);
  if (!foldedA) return false;
  const std::optional<QString> foldedB = FoldedUtf8(b);
  return foldedB && *foldedA == *foldedB;
}

struct Registry::Impl {
  std::string file;
  std::string current;  // the current key, without a leading backslash; "" = the hive
  sqlite3* db = nullptr;

  ~Impl() {
    if (db != nullptr) sqlite3_close_v2(db);
  }

  [[noreturn]] void Fail(const std::string& what) const {
    std::string cause = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    const int code = db != nullptr ? sqlite3_errcode(db) : SQLITE_NOMEM;
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) cause = "locked by another program";
    if (code == SQLITE_NOTADB) cause = "not a registry database (not an SQLite file)";
    throw RegistryError(file + ": " + what + ": " + cause);
  }

  // One prepared statement, finalized when it goes out of scope.
  class Statement {
   public:
    Statement(const Impl& owner, const char* sql, const std::string& what)
        : owner_(owner), what_(what) {
      if (sqlite3_prepare_v2(owner_.db, sql, -1, &stmt_, nullptr) != SQLITE_OK) owner_.Fail(what_);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void Bind(int index, const std::string& text) {
      Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT));
    }
    void Bind(int index, int value) { Check(sqlite3_bind_int(stmt_, index, value)); }
    void BindBlob(int index, const void* data, int size) {
      // A null pointer would bind NULL, which the data column refuses.
      if (size == 0)
        Check(sqlite3_bind_zeroblob(stmt_, index, 0));
      else
        Check(sqlite3_bind_blob(stmt_, index, data, size, SQLITE_TRANSIENT));
    }
    // True while a row is available.
    bool Step() {
      const int rc = sqlite3_step(stmt_);
      if (rc == SQLITE_ROW) return true;
      if (rc == SQLITE_DONE) return false;
      owner_.Fail(what_);
    }
    sqlite3_stmt* get() const { return stmt_; }

   private:
    void Check(int rc) {
      if (rc != SQLITE_OK) owner_.Fail(what_);
    }
    const Impl& owner_;
    std::string what_;
    sqlite3_stmt* stmt_ = nullptr;
  };

  void Execute(const char* sql, const std::string& what) {
    Statement statement(*this, sql, what);
    while (statement.Step()) {
    }
  }

  // A write transaction: committed by Commit, rolled back when left without it.
  class Transaction {
   public:
    Transaction(Impl& owner, const std::string& what) : owner_(owner), what_(what) {
      owner_.Execute("BEGIN IMMEDIATE", what_);
    }
    ~Transaction() {
      if (!done_) sqlite3_exec(owner_.db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit() {
      owner_.Execute("COMMIT", what_);
      done_ = true;
    }

   private:
    Impl& owner_;
    std::string what_;
    bool done_ = false;
  };

  // The absolute path of `path` as OpenKey reads it.
  std::string Resolve(const std::string& path) const {
    if (!path.empty() && path[0] == '\\') return NormalizePath(path);
    if (current.empty()) return NormalizePath(path);
    return NormalizePath(current + '\\' + path);
  }

  // The stored spelling of a key, or false when it is missing. The hive always exists.
  bool FindKey(const std::string& path, std::string& stored) const {
    if (path.empty()) {
      stored.clear();
      return true;
    }
    Statement statement(*this, "SELECT path FROM keys WHERE path = ?1",
                        "cannot read the key " + path);
    statement.Bind(1, path);
    if (!statement.Step()) return false;
    stored = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    return true;
  }

  // Adds the key `path` and its missing parents; part of the caller's transaction.
  void InsertKeys(const std::string& path) {
    size_t end = 0;
    while (end != std::string::npos) {
      end = path.find('\\', end + 1);
      const std::string prefix = path.substr(0, end);
      Statement statement(*this, "INSERT OR IGNORE INTO keys (path) VALUES (?1)",
                          "cannot create the key " + path);
      statement.Bind(1, prefix);
      statement.Step();
    }
  }

  // The type and the data of a value, or false when it is missing.
  struct Stored {
    int type = 0;
    std::string data;
    bool integerStorage = false;  // the data is a SQL integer (written by a script)
    int64_t integer = 0;
  };
  bool Find(const std::string& name, Stored& value) const {
    if (FindSpelled(name, value)) return true;
    const std::optional<std::string> twin = StoredTwin(name);
    return twin && FindSpelled(*twin, value);
  }

  // The stored name of the current key that SameValueName takes for `name` where SQL's
  // comparison did not: the first one written, or nothing.
  std::optional<std::string> StoredTwin(const std::string& name) const {
    // A name of ASCII letters alone can only be the same as a name with other letters
    // (the Kelvin sign folds to "k"): only those are read.
    const bool ascii = IsAscii(name);
    Statement statement(*this,
                        ascii ? "SELECT name FROM \"values\" WHERE key = ?1 AND name GLOB ?2 "
                                "ORDER BY rowid"
                              : "SELECT name FROM \"values\" WHERE key = ?1 ORDER BY rowid",
                        "cannot read the value \"" + name + "\"");
    statement.Bind(1, current);
    if (ascii) statement.Bind(2, std::string(BeyondAsciiPattern));
    while (statement.Step()) {
      const void* text = sqlite3_column_blob(statement.get(), 0);
      const int size = sqlite3_column_bytes(statement.get(), 0);
      std::string stored(static_cast<const char*>(text), text != nullptr ? size : 0);
      if (SameValueName(stored, name)) return stored;
    }
    return std::nullopt;
  }

  // The spelling under which a write or a deletion of `name` addresses the stored value:
  // a stored twin's, or `name` itself.
  std::string StoredSpelling(const std::string& name) const {
    Stored unused;
    if (FindSpelled(name, unused)) return name;
    return StoredTwin(name).value_or(name);
  }

  // The value whose name SQL's comparison finds equal to `name`.
  bool FindSpelled(const std::string& name, Stored& value) const {
    Statement statement(*this, "SELECT type, data FROM \"values\" WHERE key = ?1 AND name = ?2",
                        "cannot read the value \"" + name + "\"");
    statement.Bind(1, current);
    statement.Bind(2, name);
    if (!statement.Step()) return false;
    value.type = sqlite3_column_int(statement.get(), 0);
    value.integerStorage = sqlite3_column_type(statement.get(), 1) == SQLITE_INTEGER;
    value.integer = sqlite3_column_int64(statement.get(), 1);
    const void* bytes = sqlite3_column_blob(statement.get(), 1);
    const int size = sqlite3_column_bytes(statement.get(), 1);
    value.data.assign(static_cast<const char*>(bytes), bytes != nullptr ? size : 0);
    return true;
  }

  Stored Require(const std::string& name) const {
    Stored value;
    if (!Find(name, value)) throw RegistryError(file + ": " + Describe(name) + " is missing");
    return value;
  }

  std::string Describe(const std::string& name) const {
    return "the value \"" + name + "\" of the key \"" + current + "\"";
  }

  void Write(const std::string& name, int type, const void* data, int size) {
    const std::string what = "cannot write " + Describe(name);
    Transaction transaction(*this, what);
    if (!current.empty()) InsertKeys(current);
    const std::string stored = StoredSpelling(name);
    Statement statement(*this,
                        "INSERT INTO \"values\" (key, name, type, data) VALUES (?1, ?2, ?3, ?4) "
                        "ON CONFLICT (key, name) DO UPDATE SET type = excluded.type, data = "
                        "excluded.data",
                        what);
    statement.Bind(1, current);
    statement.Bind(2, stored);
    statement.Bind(3, type);
    statement.BindBlob(4, data, size);
    statement.Step();
    transaction.Commit();
  }

  void Open();
  void CheckSchema();
};

void Registry::Impl::Open() {
  const size_t slash = file.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeFolders(file, file.substr(0, slash));

  bool fresh = false;
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode))
      throw RegistryError(file + ": not a registry file (not a regular file)");
    // The owner's write bit decides, so that a file marked read-only is refused even for a
    // user (such as root) whom the bits do not stop.
    if ((info.st_mode & S_IWUSR) == 0 || ::access(file.c_str(), R_OK | W_OK) != 0)
      throw RegistryError(file + ": the registry file is read-only");
    fresh = info.st_size == 0;
  } else if (errno == ENOENT) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
      throw RegistryError(file + ": cannot create the registry file: " + std::strerror(errno));
    ::fchmod(fd, 0600);
    ::close(fd);
    fresh = true;
  } else {
    throw RegistryError(file + ": cannot open the registry file: " + std::strerror(errno));
  }

  // Never SQLITE_OPEN_CREATE: the file exists by now, and must not be replaced.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    Fail("cannot open the registry file");
  if (sqlite3_db_readonly(db, "main") == 1)
    throw RegistryError(file + ": the registry file is read-only");
  sqlite3_busy_timeout(db, BusyTimeoutMs);

  if (fresh) {
    // A new, empty file. Checked again inside the transaction, in case another program
    // wrote to it in the meantime.
    Transaction transaction(*this, "cannot create the registry tables");
    bool empty = false;
    {
      Statement count(*this, "SELECT count(*) FROM sqlite_schema", "cannot read the registry file");
      empty = count.Step() && sqlite3_column_int(count.get(), 0) == 0;
    }
    if (empty) {
      Execute(KeysTable, "cannot create the registry tables");
      Execute(ValuesTable, "cannot create the registry tables");
    }
    transaction.Commit();
  }
  CheckSchema();
  // Take and drop the write lock, so that a file another program is writing is refused
  // now rather than at the first write.
  Transaction probe(*this, "cannot lock the registry file");
}

void Registry::Impl::CheckSchema() {
  std::set<std::string> tables;
  {
    Statement statement(*this,
                        "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE "
                        "'sqlite\\_%' ESCAPE '\\'",
                        "cannot read the registry file");
    while (statement.Step())
      tables.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0)));
  }
  const std::set<std::string> expected{"keys", "values"};
  const auto columns = [this](const char* sql) {
    std::string names;
    Statement statement(*this, sql, "cannot read the registry file");
    while (statement.Step()) {
      if (!names.empty()) names += ',';
      names += reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    }
    return names;
  };
  if (tables != expected || columns("SELECT name FROM pragma_table_info('keys')") != "path" ||
      columns("SELECT name FROM pragma_table_info('values')") != "key,name,type,data")
    throw RegistryError(file +
                        ": not a registry database (its tables are not \"keys\" and \"values\")");
}

Registry::Registry(const std::string& file) : impl_(std::make_unique<Impl>()) {
  impl_->file = file;
  impl_->Open();
}

Registry::~Registry() = default;

std::string Registry::DefaultFile() {
  std::string base;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == 0) {
      const passwd* entry = ::getpwuid(::getuid());
      home = entry != nullptr ? entry->pw_dir : "";
    }
    base = std::string(home) + "/.config";
  }
  return base + "/kelvadon/registry.sqlite";
}

const std::string& Registry::FileName() const { return impl_->file; }

bool Registry::OpenKey(const std::string& path, bool create) {
  const std::string target = impl_->Resolve(path);
  std::string stored;
  if (!impl_->FindKey(target, stored)) {
    if (!create) return false;
    Impl::Transaction transaction(*impl_, "cannot create the key " + target);
    impl_->InsertKeys(target);
    transaction.Commit();
    if (!impl_->FindKey(target, stored)) stored = target;
  }
  impl_->current = stored;
  return true;
}

const std::string& Registry::CurrentPath() const { return impl_->current; }

bool Registry::KeyExists(const std::string& path) {
  std::string stored;
  return impl_->FindKey(impl_->Resolve(path), stored);
}

std::string Registry::ReadString(const std::string& name) {
  Impl::Stored value;
  if (!impl_->Find(name, value)) return std::string();
  if (value.type != REG_SZ && value.type != REG_EXPAND_SZ)
    throw RegistryError(impl_->file + ": " + impl_->Describe(name) + " is not text");
  if (!value.data.empty() && value.data.back() == 0) value.data.pop_back();
  return value.data;
}

int32_t Registry::ReadInteger(const std::string& name) {
  const Impl::Stored value = impl_->Require(name);
  if (value.type != REG_DWORD)
    throw RegistryError(impl_->file + ": " + impl_->Describe(name) + " is not an integer");
  // A script may have stored the number as a SQL integer rather than four bytes.
  if (value.integerStorage && value.integer >= INT32_MIN && value.integer <= INT32_MAX)
    return static_cast<int32_t>(value.integer);
  if (value.integerStorage || value.data.size() != 4)
    throw RegistryError(impl_->file + ": " + impl_->Describe(name) +
                        " is not a 32-bit integer of 4 bytes");
  const auto* bytes = reinterpret_cast<const uint8_t*>(value.data.data());
  const uint32_t bits = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                        static_cast<uint32_t>(bytes[2]) << 16 |
                        static_cast<uint32_t>(bytes[3]) << 24;
  return static_cast<int32_t>(bits);
}

bool Registry::ReadBool(const std::string& name) { return ReadInteger(name) != 0; }

int Registry::ReadBinaryData(const std::string& name, void* buffer, int size) {
  Impl::Stored value;
  if (!impl_->Find(name, value)) return 0;
  if (value.type != REG_BINARY)
    throw RegistryError(impl_->file + ": " + impl_->Describe(name) + " is not binary data");
  if (size < 0 || value.data.size() > static_cast<size_t>(size))
    throw RegistryError(impl_->file + ": " + impl_->Describe(name) + " holds " +
                        std::to_string(value.data.size()) + " bytes, more than the " +
                        std::to_string(size < 0 ? 0 : size) + " bytes room");
  if (!value.data.empty()) std::memcpy(buffer, value.data.data(), value.data.size());
  return static_cast<int>(value.data.size());
}

bool Registry::ReadBinaryOfSize(const std::string& name, void* buffer, int size) {
  Impl::Stored value;
  if (!impl_->Find(name, value) || value.type != REG_BINARY || size < 0 ||
      value.data.size() != static_cast<size_t>(size))
    return false;
  if (!value.data.empty()) std::memcpy(buffer, value.data.data(), value.data.size());
  return true;
}

void Registry::WriteString(const std::string& name, const std::string& value) {
  impl_->Write(name, REG_SZ, value.data(), static_cast<int>(value.size()));
}

void Registry::WriteInteger(const std::string& name, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  const uint8_t bytes[4] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                            static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
  impl_->Write(name, REG_DWORD, bytes, 4);
}

void Registry::WriteBool(const std::string& name, bool value) { WriteInteger(name, value ? 1 : 0); }

void Registry::WriteBinaryData(const std::string& name, const void* data, int size) {
  if (size < 0 || (size > 0 && data == nullptr))
    throw RegistryError(impl_->file + ": cannot write " + impl_->Describe(name) + ": invalid data");
  impl_->Write(name, REG_BINARY, data, size);
}

bool Registry::DeleteValue(const std::string& name) {
  const std::string what = "cannot delete " + impl_->Describe(name);
  Impl::Transaction transaction(*impl_, what);
  const std::string stored = impl_->StoredSpelling(name);
  Impl::Statement statement(*impl_, "DELETE FROM \"values\" WHERE key = ?1 AND name = ?2", what);
  statement.Bind(1, impl_->current);
  statement.Bind(2, stored);
  statement.Step();
  const bool deleted = sqlite3_changes(impl_->db) > 0;
  transaction.Commit();
  return deleted;
}

bool Registry::ValueExists(const std::string& name) {
  Impl::Stored value;
  return impl_->Find(name, value);
}

std::vector<std::string> Registry::GetValueNames() {
  std::vector<std::string> names;
  Impl::Statement statement(*impl_, "SELECT name FROM \"values\" WHERE key = ?1 ORDER BY rowid",
                            "cannot list the values of the key \"" + impl_->current + "\"");
  statement.Bind(1, impl_->current);
  while (statement.Step()) {
    const void* text = sqlite3_column_blob(statement.get(), 0);
    const int size = sqlite3_column_bytes(statement.get(), 0);
    names.emplace_back(static_cast<const char*>(text), text != nullptr ? size : 0);
  }
  return names;
}

RegistryType Registry::GetDataType(const std::string& name) {
  return static_cast<RegistryType>(impl_->Require(name).type);
}

int Registry::GetDataSize(const std::string& name) {
  const Impl::Stored value = impl_->Require(name);
  if (value.integerStorage && value.type == REG_DWORD) return 4;
  return static_cast<int>(value.data.size());
}

}  // namespace platform
