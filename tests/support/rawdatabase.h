// A second, raw connection to a registry file, through which a test plays the operator's
// sqlite3 tool (storing values the accessor would never write) or another program
// holding a lock on the file.
#pragma once

#include <QByteArray>
#include <string>

struct sqlite3;

class RawDatabase {
 public:
  explicit RawDatabase(const std::string& file);  // creates the file when missing
  ~RawDatabase();
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  void Exec(const std::string& sql);  // throws std::runtime_error with the cause
  // Stores one value row as given, the data as a blob.
  void PutValue(const std::string& key, const std::string& name, int type, const QByteArray& data);
  // The first column of the first row as text; empty when there is no row.
  std::string Query(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

// The bytes of a file, to show that something left it exactly as it was.
QByteArray FileBytes(const std::string& file);
