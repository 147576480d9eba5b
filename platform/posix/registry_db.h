// Private to the registry store: the few SQLite operations it needs, each handle owned by one
// object and every failure a Status that names the database file. Statements are fixed text;
// everything that comes from a caller or from the file is bound as a parameter.

#ifndef VVR_PLATFORM_POSIX_REGISTRY_DB_H_
#define VVR_PLATFORM_POSIX_REGISTRY_DB_H_

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/status.h"

namespace vvr::platform::registry_db {

class Statement;

// One connection to one database file.
class Database {
 public:
  // Opens an existing file for reading and writing, or for reading only when the file is
  // write-protected (see read_only()). Never creates the file. SQLite reads nothing yet, so a
  // file that is not a database fails only at its first statement.
  static Status Open(const std::string& path, std::unique_ptr<Database>* out);

  // Takes ownership of an open connection.
  Database(sqlite3* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& path() const { return path_; }
  // True when SQLite could open the file for reading only.
  bool read_only() const;
  // True when no transaction is open.
  bool autocommit() const;
  // The id of the row the last INSERT made, and the rows the last change touched.
  int64_t last_insert_rowid() const;
  int64_t changes() const;

  // Runs fixed SQL text that takes no parameters (schema, transaction control).
  Status Execute(const char* sql);
  Status Prepare(const char* sql, Statement* out);

  // A Status for the SQLite result `code` of the operation `what`, carrying the system's
  // error number when SQLite has one.
  Status Failure(int code, std::string_view what) const;

 private:
  sqlite3* handle_;
  std::string path_;
};

// A prepared statement; parameters are numbered from 1 and columns from 0, as in SQLite.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // A failure to bind (a value too large for SQLite) is reported by the next Step.
  void BindInt64(int index, int64_t value);
  void BindText(int index, std::string_view text);
  void BindBlob(int index, std::string_view bytes);

  // Advances to the next row: *row is true when there is one, false when the statement has
  // finished.
  Status Step(bool* row);
  // Runs a statement that returns no rows.
  Status Run();

  int64_t ColumnInt64(int column);
  std::string ColumnText(int column);
  std::string ColumnBlob(int column);

 private:
  friend class Database;

  void Remember(int bindCode);

  sqlite3_stmt* handle_ = nullptr;
  Database* database_ = nullptr;
  int bindError_ = SQLITE_OK;
};

// A transaction that rolls back unless committed. Writers take the write lock at the start
// (BEGIN IMMEDIATE): two connections that both read first and then try to write would
// otherwise deadlock, and SQLite breaks that by failing one at once, without waiting.
class Transaction {
 public:
  enum class Kind { kRead, kWrite };

  explicit Transaction(Database* database) : database_(database) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Status Begin(Kind kind);
  Status Commit();

 private:
  Database* database_;
  bool open_ = false;
};

}  // namespace vvr::platform::registry_db

#endif  // VVR_PLATFORM_POSIX_REGISTRY_DB_H_
