#include "platform/posix/registry_db.h"

#include <utility>

#include "platform/posix/posix_status.h"

namespace vvr::platform::registry_db {

namespace {

// Long enough for any other process's write to finish, so that writers queue up instead of
// failing; short enough that a process stuck holding the lock is reported, not waited out.
constexpr int kBusyTimeoutMs = 10000;

ErrorKind KindOf(int code, int systemError) {
  switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorKind::kBusy;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ErrorKind::kAccessDenied;
    case SQLITE_CANTOPEN:
      return systemError != 0 ? KindFromErrno(systemError) : ErrorKind::kIoError;
    // The file is not a database, or not one of ours, or damaged: input we refuse.
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
    case SQLITE_CONSTRAINT:
    case SQLITE_ERROR:
      return ErrorKind::kInvalidInput;
    case SQLITE_TOOBIG:
      return ErrorKind::kTooLarge;
    default:
      return ErrorKind::kIoError;
  }
}

}  // namespace

Status Database::Open(const std::string& path, std::unique_ptr<Database>* out) {
  out->reset();
  sqlite3* handle = nullptr;
  // No SQLITE_OPEN_URI: the path is a file name, whatever it looks like.
  int code = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
  if (handle == nullptr) {
    return Status::Error(ErrorKind::kIoError, path + ": cannot open: out of memory");
  }
  auto database = std::make_unique<Database>(handle, path);
  if (code != SQLITE_OK) {
    return database->Failure(code, "cannot open");
  }
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  // The file is outside input: its schema may not run functions with side effects, and no
  // statement may change the schema behind SQLite's back.
  sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  Status status = database->Execute("PRAGMA cell_size_check = ON");
  if (!status.ok()) {
    return status;
  }
  *out = std::move(database);
  return Status::Ok();
}

Database::~Database() {
  sqlite3_close_v2(handle_);
}

bool Database::read_only() const {
  return sqlite3_db_readonly(handle_, "main") == 1;
}

bool Database::autocommit() const {
  return sqlite3_get_autocommit(handle_) != 0;
}

int64_t Database::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(handle_);
}

int64_t Database::changes() const {
  return sqlite3_changes(handle_);
}

Status Database::Execute(const char* sql) {
  int code = sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr);
  return code == SQLITE_OK ? Status::Ok() : Failure(code, sql);
}

Status Database::Prepare(const char* sql, Statement* out) {
  sqlite3_finalize(out->handle_);
  out->handle_ = nullptr;
  out->database_ = this;
  out->bindError_ = SQLITE_OK;
  int code = sqlite3_prepare_v2(handle_, sql, -1, &out->handle_, nullptr);
  return code == SQLITE_OK ? Status::Ok() : Failure(code, sql);
}

Status Database::Failure(int code, std::string_view what) const {
  int systemError = sqlite3_system_errno(handle_);
  std::string message = path_ + ": " + std::string(what) + ": ";
  // The connection's message describes its last failure; for a code we were handed without
  // one (the open itself), the generic text of the code.
  message +=
      sqlite3_extended_errcode(handle_) == code ? sqlite3_errmsg(handle_) : sqlite3_errstr(code);
  return Status::Error(KindOf(code, systemError), std::move(message), systemError);
}

Statement::~Statement() {
  sqlite3_finalize(handle_);
}

void Statement::Remember(int bindCode) {
  if (bindError_ == SQLITE_OK) {
    bindError_ = bindCode;
  }
}

void Statement::BindInt64(int index, int64_t value) {
  Remember(sqlite3_bind_int64(handle_, index, value));
}

void Statement::BindText(int index, std::string_view text) {
  // A null pointer would bind NULL rather than the empty text.
  Remember(sqlite3_bind_text64(handle_, index, text.empty() ? "" : text.data(), text.size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::BindBlob(int index, std::string_view bytes) {
  if (bytes.empty()) {
    Remember(sqlite3_bind_zeroblob(handle_, index, 0));  // an empty value, not NULL
  } else {
    Remember(sqlite3_bind_blob64(handle_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  }
}

Status Statement::Step(bool* row) {
  *row = false;
  if (bindError_ != SQLITE_OK) {
    return database_->Failure(bindError_, "cannot bind a parameter");
  }
  int code = sqlite3_step(handle_);
  if (code == SQLITE_ROW) {
    *row = true;
    return Status::Ok();
  }
  if (code == SQLITE_DONE) {
    return Status::Ok();
  }
  return database_->Failure(code, sqlite3_sql(handle_));
}

Status Statement::Run() {
  bool row = false;
  return Step(&row);
}

int64_t Statement::ColumnInt64(int column) {
  return sqlite3_column_int64(handle_, column);
}

std::string Statement::ColumnText(int column) {
  const unsigned char* text = sqlite3_column_text(handle_, column);
  int size = sqlite3_column_bytes(handle_, column);
  return text != nullptr && size > 0 ? std::string(reinterpret_cast<const char*>(text), size)
                                     : std::string();
}

std::string Statement::ColumnBlob(int column) {
  const void* bytes = sqlite3_column_blob(handle_, column);
  int size = sqlite3_column_bytes(handle_, column);
  return bytes != nullptr && size > 0 ? std::string(static_cast<const char*>(bytes), size)
                                      : std::string();
}

Transaction::~Transaction() {
  // SQLite itself ends a transaction that some failures (a full disk, an I/O error) broke off.
  if (open_ && !database_->autocommit()) {
    database_->Execute("ROLLBACK");
  }
}

Status Transaction::Begin(Kind kind) {
  Status status = database_->Execute(kind == Kind::kWrite ? "BEGIN IMMEDIATE" : "BEGIN");
  open_ = status.ok();
  return status;
}

Status Transaction::Commit() {
  Status status = database_->Execute("COMMIT");
  if (status.ok()) {
    open_ = false;
  }
  return status;
}

}  // namespace vvr::platform::registry_db
