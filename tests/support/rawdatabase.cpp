/*
 * Gives tests a SQLite connection of their own to a file, outside the program's registry code. The
 * constructor opens the one handle that the other methods share and the destructor closes it.
 * Statements are finished within the call that starts them, and a failed one surfaces as
 * std::runtime_error with SQLite's message.
 */
#include "support/rawdatabase.h"

#include <sqlite3.h>

#include <QFile>
#include <stdexcept>

RawDatabase::RawDatabase(const std::string& file) {
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and the reason is read from it.
    const std::string cause = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    // The destructor does not run when a constructor throws, so the handle is closed here, once
    // its message has been copied.
    sqlite3_close(db_);
    throw std::runtime_error(file + ": " + cause);
  }
}

RawDatabase::~RawDatabase() { sqlite3_close_v2(db_); }

void RawDatabase::Exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string cause = message != nullptr ? message : "unknown error";
    // SQLite allocated this text, so it is copied into cause and freed before the throw.
    sqlite3_free(message);
    throw std::runtime_error(sql + ": " + cause);
  }
}

void RawDatabase::PutValue(const std::string& key, const std::string& name, int type,
                           const QByteArray& data) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db_,
                     "INSERT OR REPLACE INTO \"values\" (key, name, type, data) "
                     "VALUES (?1, ?2, ?3, ?4)",
                     -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(stmt, 3, type);
  // A null pointer would bind SQL NULL; a non-null pointer with length 0 stores an empty blob.
  sqlite3_bind_blob(stmt, 4, data.isEmpty() ? "" : data.constData(), int(data.size()),
                    SQLITE_TRANSIENT);
  const int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string("PutValue: ") + sqlite3_errmsg(db_));
}

std::string RawDatabase::Query(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
  std::string result;
  const int rc = sqlite3_step(stmt);
  // An SQL NULL has no text, so it gives the same empty string as no row.
  if (rc == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr)
    result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE)
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
  return result;
}

// A file that cannot be opened gives the same empty result as an empty one.
QByteArray FileBytes(const std::string& file) {
  QFile f(QString::fromStdString(file));
  if (!f.open(QIODevice::ReadOnly)) return QByteArray();
  return f.readAll();
}
