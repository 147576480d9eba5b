// The registry store on this platform: one SQLite database per hive. SQLite gives us what the
// Windows registry gives its callers: several processes reading and writing at once, and a
// write that either happens whole or not at all. The database keeps its rollback journal (not
// a write-ahead log), so that a process which may only read the file and its folder, as a
// normal user reads the machine hive, still can.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/notices.h"
#include "platform/paths.h"
#include "platform/posix/posix_status.h"
#include "platform/posix/registry_db.h"
#include "platform/posix/scoped_fd.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace vvr::platform {

namespace {

using registry_db::Database;
using registry_db::Statement;
using registry_db::Transaction;

// The file header marks a registry store with this application id ("VVRR") and the schema
// version. A database with any other mark belongs to someone else and is never written.
constexpr int64_t kApplicationId = 0x56565252;
constexpr int64_t kSchemaVersion = 1;
constexpr int64_t kRootKeyId = 1;

// The limits of the Windows registry, so that whatever this store holds it could hold.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;

// Rows are enumerated in id order, which is creation order: SQLite gives a new row an id above
// every id in its table. Replacing a value updates its row, so the value keeps its place, as
// it does in the Windows registry. Key ids are never reused (AUTOINCREMENT), so that an open
// handle to a deleted key can never reach a key created after it. Names are kept as written,
// for enumeration, and ASCII-folded, for look-ups. The root key of the hive is row 1.
// The two pragmas must agree with kApplicationId and kSchemaVersion.
constexpr char kCreateSchema[] = R"sql(
CREATE TABLE registry_keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  folded TEXT NOT NULL);
CREATE UNIQUE INDEX registry_keys_by_name ON registry_keys(parent, folded);
CREATE TABLE registry_values(
  id INTEGER PRIMARY KEY,
  key_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  folded TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL);
CREATE UNIQUE INDEX registry_values_by_name ON registry_values(key_id, folded);
INSERT INTO registry_keys(id, parent, name, folded) VALUES(1, 0, '', '');
PRAGMA application_id = 1448497746;
PRAGMA user_version = 1;
)sql";

// UNION, not UNION ALL: parent links from a damaged file may form a cycle.
constexpr char kDeleteSubtreeValues[] = R"sql(
WITH RECURSIVE subtree(id) AS (
  SELECT ?1 UNION SELECT k.id FROM registry_keys k JOIN subtree s ON k.parent = s.id)
DELETE FROM registry_values WHERE key_id IN subtree)sql";
constexpr char kDeleteSubtreeKeys[] = R"sql(
WITH RECURSIVE subtree(id) AS (
  SELECT ?1 UNION SELECT k.id FROM registry_keys k JOIN subtree s ON k.parent = s.id)
DELETE FROM registry_keys WHERE id IN subtree)sql";

struct HiveFile {
  std::string folder;
  std::string file;
  mode_t mode = 0;  // of a new file
  bool machineWide = false;
};

Status LocateHive(Hive hive, HiveFile* out) {
  bool user = hive == Hive::kCurrentUser;
  std::wstring folder = user ? RoamingAppDataDir() : MachineDir();
  if (folder.empty()) {
    return Status::Error(ErrorKind::kNotFound,
                         "no folder for the current-user registry: no home folder is known");
  }
  if (user) {
    folder = JoinPath(folder, L"vevovurerera");
  }
  out->folder = WideToPath(folder);
  out->file = WideToPath(JoinPath(folder, L"registry.db"));
  // The machine's settings are readable by every user, as HKLM is; the user's are the
  // user's alone.
  out->mode = user ? 0600 : 0644;
  out->machineWide = !user;
  return Status::Ok();
}

struct Name {
  std::string written;  // UTF-8, as the caller spelled it
  std::string folded;   // UTF-8 of the ASCII-lower-case form
};

Name MakeName(std::wstring_view name) {
  return Name{WideToUtf8(name), WideToUtf8(AsciiLower(name))};
}

struct KeyPath {
  std::vector<Name> components;
  std::string text;  // for messages
};

Status ParseKeyPath(std::wstring_view path, KeyPath* out) {
  while (!path.empty() && path.front() == L'\\') {
    path.remove_prefix(1);
  }
  while (!path.empty() && path.back() == L'\\') {
    path.remove_suffix(1);
  }
  out->text = WideToUtf8(path);
  while (!path.empty()) {
    size_t end = path.find(L'\\');
    std::wstring_view component = path.substr(0, end);
    if (component.empty()) {
      return Status::Error(ErrorKind::kInvalidInput,
                           "key path " + out->text + " has an empty component");
    }
    if (component.size() > kMaxKeyNameLength) {
      return Status::Error(ErrorKind::kInvalidInput, "key path " + out->text +
                                                         " has a component longer than " +
                                                         std::to_string(kMaxKeyNameLength));
    }
    if (component.find(L'\0') != std::wstring_view::npos) {
      return Status::Error(ErrorKind::kInvalidInput, "key path " + out->text + " holds a NUL");
    }
    out->components.push_back(MakeName(component));
    path = end == std::wstring_view::npos ? std::wstring_view() : path.substr(end + 1);
  }
  return Status::Ok();
}

Status CheckValueName(std::wstring_view name) {
  if (name.size() > kMaxValueNameLength) {
    return Status::Error(ErrorKind::kInvalidInput,
                         "value name longer than " + std::to_string(kMaxValueNameLength));
  }
  if (name.find(L'\0') != std::wstring_view::npos) {
    return Status::Error(ErrorKind::kInvalidInput, "value name holds a NUL");
  }
  return Status::Ok();
}

// kNotFound when the file is missing: reading never creates it. The store opens its files
// with ordinary, waiting opens, so neither the file nor its journal, which a read opens to
// roll back an interrupted write, may be a FIFO or a device; both are refused before it opens
// them.
Status CheckHiveFile(const HiveFile& hive) {
  struct stat info;
  if (stat(hive.file.c_str(), &info) != 0) {
    return ErrnoStatus("cannot open " + hive.file);
  }
  Status refused;
  const std::string journal = hive.file + "-journal";
  if (!S_ISREG(info.st_mode)) {
    refused = NotARegularFile(hive.file, info.st_mode);
  } else if (stat(journal.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    refused = NotARegularFile(journal, info.st_mode);
  }
  if (!refused.ok()) {
    Notice("not read: " + refused.message());
  }
  return refused;
}

Status QueryInt(Database& db, const char* sql, int64_t* out) {
  Statement statement;
  Status status = db.Prepare(sql, &statement);
  bool row = false;
  if (status.ok()) {
    status = statement.Step(&row);
  }
  if (status.ok() && !row) {
    return Status::Error(ErrorKind::kInvalidInput, db.path() + ": " + sql + ": no result");
  }
  *out = row ? statement.ColumnInt64(0) : 0;
  return status;
}

enum class Schema { kEmpty, kOurs };

// Tells our store from an empty file (which a writer creates before it adds the schema) and
// from anything else, which is refused. The first read of a file that is not a database at
// all fails here.
Status ReadSchema(Database& db, Schema* out) {
  int64_t applicationId = 0;
  int64_t version = 0;
  int64_t objects = 0;
  Status status = QueryInt(db, "PRAGMA application_id", &applicationId);
  if (status.ok()) {
    status = QueryInt(db, "PRAGMA user_version", &version);
  }
  if (status.ok()) {
    status = QueryInt(db, "SELECT count(*) FROM sqlite_master", &objects);
  }
  if (!status.ok()) {
    return status;
  }
  if (applicationId == kApplicationId && version == kSchemaVersion) {
    *out = Schema::kOurs;
    return Status::Ok();
  }
  if (applicationId == kApplicationId && version > kSchemaVersion) {
    return Status::Error(
        ErrorKind::kUnsupported,
        db.path() + " was written by a newer version (schema " + std::to_string(version) + ")");
  }
  if (applicationId == 0 && version == 0 && objects == 0) {
    *out = Schema::kEmpty;
    return Status::Ok();
  }
  return Status::Error(ErrorKind::kInvalidInput, db.path() + " is not a registry database");
}

// Opens the hive for a change. SQLite writes its journal beside the file, so a process that
// may write the file but not create files in its folder could not commit either: both are
// checked here, so that such a hive is refused at once with kAccessDenied.
Status OpenForWriting(const HiveFile& hive, bool createFile, std::unique_ptr<Database>* out) {
  if (createFile) {
    // The machine folder is read by every user's service (its trust folder among it); the
    // user's folder is the user's alone, as the file in it is.
    Status status = hive.machineWide ? CreateSharedDirectories(PathToWide(hive.folder))
                                     : CreateDirectories(PathToWide(hive.folder));
    if (!status.ok()) {
      return status;
    }
    // Made here rather than by SQLite, to give it its mode whatever the umask; SQLite gives
    // its journal the mode of the database. An empty file is an empty store.
    ScopedFd fd(open(hive.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, hive.mode));
    if (fd.valid()) {
      fchmod(fd.get(), hive.mode);
    } else if (errno != EEXIST) {
      return ErrnoStatus("cannot create " + hive.file);
    }
  }
  Status status = CheckHiveFile(hive);
  if (!status.ok()) {
    return status;
  }
  if (faccessat(AT_FDCWD, hive.folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return ErrnoStatus("cannot write in " + hive.folder);
  }
  status = Database::Open(hive.file, out);
  if (status.ok() && (*out)->read_only()) {
    out->reset();
    return Status::Error(ErrorKind::kAccessDenied, hive.file + " is read-only for this process");
  }
  return status;
}

// The id of the key named `name` below `parent`; 0 when there is none.
Status FindChild(Database& db, int64_t parent, const Name& name, int64_t* id) {
  *id = 0;
  Statement statement;
  Status status =
      db.Prepare("SELECT id FROM registry_keys WHERE parent = ?1 AND folded = ?2", &statement);
  if (!status.ok()) {
    return status;
  }
  statement.BindInt64(1, parent);
  statement.BindText(2, name.folded);
  bool row = false;
  status = statement.Step(&row);
  if (status.ok() && row) {
    *id = statement.ColumnInt64(0);
  }
  return status;
}

Status CreateChild(Database& db, int64_t parent, const Name& name, int64_t* id) {
  *id = 0;
  Statement statement;
  Status status =
      db.Prepare("INSERT INTO registry_keys(parent, name, folded) VALUES(?1, ?2, ?3)", &statement);
  if (!status.ok()) {
    return status;
  }
  statement.BindInt64(1, parent);
  statement.BindText(2, name.written);
  statement.BindText(3, name.folded);
  status = statement.Run();
  if (status.ok()) {
    *id = db.last_insert_rowid();
  }
  return status;
}

// Follows `path` from the root; *id is 0 when a component is missing and `create` is false.
Status WalkPath(Database& db, const KeyPath& path, bool create, int64_t* id) {
  int64_t current = kRootKeyId;
  for (const Name& component : path.components) {
    int64_t child = 0;
    Status status = FindChild(db, current, component, &child);
    if (status.ok() && child == 0 && create) {
      status = CreateChild(db, current, component, &child);
    }
    if (!status.ok()) {
      return status;
    }
    if (child == 0) {
      *id = 0;
      return Status::Ok();
    }
    current = child;
  }
  *id = current;
  return Status::Ok();
}

Status KeyNotFound(const HiveFile& hive, const KeyPath& path) {
  return Status::Error(ErrorKind::kNotFound, hive.file + ": no key " + path.text);
}

Status ReadValueRow(Statement& statement, const std::string& what, RegValue* out) {
  int64_t type = statement.ColumnInt64(0);
  if (type < 0 || type > UINT32_MAX) {
    return Status::Error(ErrorKind::kInvalidInput,
                         what + " has the invalid type " + std::to_string(type));
  }
  out->type = static_cast<uint32_t>(type);
  out->data = statement.ColumnBlob(1);
  return Status::Ok();
}

// A key handle. Each handle has its own connection, so handles may be used from different
// threads at once; the mutex makes one handle safe to share as well.
class SqliteRegistryKey final : public RegistryKey {
 public:
  SqliteRegistryKey(std::unique_ptr<Database> db, int64_t id, bool writable, std::string path)
      : db_(std::move(db)), id_(id), writable_(writable), path_(std::move(path)) {}
  SqliteRegistryKey(const SqliteRegistryKey&) = delete;
  SqliteRegistryKey& operator=(const SqliteRegistryKey&) = delete;

  Status QueryValue(std::wstring_view name, RegValue* out) override {
    *out = RegValue();
    std::lock_guard<std::mutex> lock(mutex_);
    Name value = MakeName(name);
    Statement statement;
    Status status = db_->Prepare(
        "SELECT type, data FROM registry_values WHERE key_id = ?1 AND folded = ?2", &statement);
    if (!status.ok()) {
      return status;
    }
    statement.BindInt64(1, id_);
    statement.BindText(2, value.folded);
    bool row = false;
    status = statement.Step(&row);
    if (!status.ok()) {
      return status;
    }
    if (!row) {
      return Status::Error(ErrorKind::kNotFound, Describe(value.written) + " does not exist");
    }
    return ReadValueRow(statement, Describe(value.written), out);
  }

  Status SetValue(std::wstring_view name, uint32_t type, std::string_view data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Status status = CheckWritable();
    if (status.ok()) {
      status = CheckValueName(name);
    }
    if (!status.ok()) {
      return status;
    }
    Name value = MakeName(name);
    Transaction transaction(db_.get());
    status = transaction.Begin(Transaction::Kind::kWrite);
    if (status.ok()) {
      status = CheckKeyExists();
    }
    Statement statement;
    if (status.ok()) {
      // An existing value keeps its row, hence its place in the enumeration and the
      // spelling of its name; only its type and data change.
      status = db_->Prepare(
          "INSERT INTO registry_values(key_id, name, folded, type, data)"
          " VALUES(?1, ?2, ?3, ?4, ?5)"
          " ON CONFLICT(key_id, folded) DO UPDATE SET type = excluded.type, data = excluded.data",
          &statement);
    }
    if (status.ok()) {
      statement.BindInt64(1, id_);
      statement.BindText(2, value.written);
      statement.BindText(3, value.folded);
      statement.BindInt64(4, type);
      statement.BindBlob(5, data);
      status = statement.Run();
    }
    if (status.ok()) {
      status = transaction.Commit();
    }
    return status;
  }

  Status DeleteValue(std::wstring_view name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Status status = CheckWritable();
    if (!status.ok()) {
      return status;
    }
    Name value = MakeName(name);
    Transaction transaction(db_.get());
    status = transaction.Begin(Transaction::Kind::kWrite);
    Statement statement;
    if (status.ok()) {
      status =
          db_->Prepare("DELETE FROM registry_values WHERE key_id = ?1 AND folded = ?2", &statement);
    }
    bool deleted = false;
    if (status.ok()) {
      statement.BindInt64(1, id_);
      statement.BindText(2, value.folded);
      status = statement.Run();
      deleted = db_->changes() > 0;
    }
    if (status.ok()) {
      status = transaction.Commit();
    }
    if (status.ok() && !deleted) {
      return Status::Error(ErrorKind::kNotFound, Describe(value.written) + " does not exist");
    }
    return status;
  }

  Status EnumValue(uint32_t index, std::wstring* name, RegValue* out) override {
    name->clear();
    *out = RegValue();
    std::lock_guard<std::mutex> lock(mutex_);
    Statement statement;
    Status status = db_->Prepare(
        "SELECT type, data, name FROM registry_values WHERE key_id = ?1"
        " ORDER BY id LIMIT 1 OFFSET ?2",
        &statement);
    if (!status.ok()) {
      return status;
    }
    statement.BindInt64(1, id_);
    statement.BindInt64(2, index);
    bool row = false;
    status = statement.Step(&row);
    if (!status.ok()) {
      return status;
    }
    if (!row) {
      return Status::Error(ErrorKind::kNotFound, Describe("#" + std::to_string(index)) +
                                                     " does not exist: no more values");
    }
    std::string written = statement.ColumnText(2);
    status = ReadValueRow(statement, Describe(written), out);
    if (status.ok()) {
      *name = Utf8ToWide(written);
    }
    return status;
  }

  Status EnumSubKey(uint32_t index, std::wstring* name) override {
    name->clear();
    std::lock_guard<std::mutex> lock(mutex_);
    Statement statement;
    Status status = db_->Prepare(
        "SELECT name FROM registry_keys WHERE parent = ?1 ORDER BY id LIMIT 1 OFFSET ?2",
        &statement);
    if (!status.ok()) {
      return status;
    }
    statement.BindInt64(1, id_);
    statement.BindInt64(2, index);
    bool row = false;
    status = statement.Step(&row);
    if (!status.ok()) {
      return status;
    }
    if (!row) {
      return Status::Error(ErrorKind::kNotFound, db_->path() + ": key " + path_ +
                                                     " has no subkey #" + std::to_string(index));
    }
    *name = Utf8ToWide(statement.ColumnText(0));
    return Status::Ok();
  }

 private:
  std::string Describe(const std::string& valueName) const {
    return db_->path() + ": value \"" + valueName + "\" of key " + path_;
  }

  // As a handle the Windows registry opened for reading only, a key opened for reading
  // refuses changes, whatever the rights on the file.
  Status CheckWritable() const {
    if (!writable_) {
      return Status::Error(ErrorKind::kAccessDenied,
                           db_->path() + ": key " + path_ + " was opened for reading");
    }
    return Status::Ok();
  }

  // Inside a write transaction: the key may have been deleted since it was opened, by this
  // process or another; its values must not outlive it.
  Status CheckKeyExists() {
    Statement statement;
    Status status = db_->Prepare("SELECT 1 FROM registry_keys WHERE id = ?1", &statement);
    bool row = false;
    if (status.ok()) {
      statement.BindInt64(1, id_);
      status = statement.Step(&row);
    }
    if (status.ok() && !row) {
      return Status::Error(ErrorKind::kNotFound,
                           db_->path() + ": key " + path_ + " has been deleted");
    }
    return status;
  }

  std::mutex mutex_;
  std::unique_ptr<Database> db_;
  const int64_t id_;
  const bool writable_;
  const std::string path_;
};

Status OpenForReading(const HiveFile& hive, const KeyPath& path,
                      std::unique_ptr<RegistryKey>* out) {
  Status status = CheckHiveFile(hive);
  std::unique_ptr<Database> db;
  if (status.ok()) {
    status = Database::Open(hive.file, &db);
  }
  if (!status.ok()) {
    return status;
  }
  // One read transaction, so that the path is followed in one state of the file.
  Transaction transaction(db.get());
  status = transaction.Begin(Transaction::Kind::kRead);
  Schema schema = Schema::kEmpty;
  if (status.ok()) {
    status = ReadSchema(*db, &schema);
  }
  int64_t id = 0;
  if (status.ok() && schema == Schema::kOurs) {
    status = WalkPath(*db, path, false, &id);
  }
  if (status.ok()) {
    status = transaction.Commit();
  }
  if (!status.ok()) {
    return status;
  }
  if (id == 0) {
    return KeyNotFound(hive, path);
  }
  *out = std::make_unique<SqliteRegistryKey>(std::move(db), id, false, path.text);
  return Status::Ok();
}

Status OpenForCreating(const HiveFile& hive, const KeyPath& path,
                       std::unique_ptr<RegistryKey>* out) {
  std::unique_ptr<Database> db;
  Status status = OpenForWriting(hive, true, &db);
  if (!status.ok()) {
    return status;
  }
  Transaction transaction(db.get());
  status = transaction.Begin(Transaction::Kind::kWrite);
  Schema schema = Schema::kEmpty;
  if (status.ok()) {
    status = ReadSchema(*db, &schema);
  }
  if (status.ok() && schema == Schema::kEmpty) {
    status = db->Execute(kCreateSchema);
  }
  int64_t id = 0;
  if (status.ok()) {
    status = WalkPath(*db, path, true, &id);
  }
  if (status.ok()) {
    status = transaction.Commit();
  }
  if (!status.ok()) {
    return status;
  }
  *out = std::make_unique<SqliteRegistryKey>(std::move(db), id, true, path.text);
  return Status::Ok();
}

}  // namespace

Status RegistryKey::Open(Hive hive, std::wstring_view path, Access access,
                         std::unique_ptr<RegistryKey>* out) {
  out->reset();
  HiveFile file;
  KeyPath keyPath;
  Status status = LocateHive(hive, &file);
  if (status.ok()) {
    status = ParseKeyPath(path, &keyPath);
  }
  if (!status.ok()) {
    return status;
  }
  return access == Access::kRead ? OpenForReading(file, keyPath, out)
                                 : OpenForCreating(file, keyPath, out);
}

Status RegistryKey::Delete(Hive hive, std::wstring_view path) {
  HiveFile file;
  KeyPath keyPath;
  Status status = LocateHive(hive, &file);
  if (status.ok()) {
    status = ParseKeyPath(path, &keyPath);
  }
  if (status.ok() && keyPath.components.empty()) {
    status = Status::Error(ErrorKind::kInvalidInput, "the root of a hive cannot be deleted");
  }
  std::unique_ptr<Database> db;
  if (status.ok()) {
    status = OpenForWriting(file, false, &db);
  }
  if (!status.ok()) {
    return status;
  }
  Transaction transaction(db.get());
  status = transaction.Begin(Transaction::Kind::kWrite);
  Schema schema = Schema::kEmpty;
  if (status.ok()) {
    status = ReadSchema(*db, &schema);
  }
  int64_t id = 0;
  if (status.ok() && schema == Schema::kOurs) {
    status = WalkPath(*db, keyPath, false, &id);
  }
  if (status.ok() && id == 0) {
    return KeyNotFound(file, keyPath);
  }
  for (const char* sql : {kDeleteSubtreeValues, kDeleteSubtreeKeys}) {
    Statement statement;
    if (status.ok()) {
      status = db->Prepare(sql, &statement);
    }
    if (status.ok()) {
      statement.BindInt64(1, id);
      status = statement.Run();
    }
  }
  if (status.ok()) {
    status = transaction.Commit();
  }
  return status;
}

std::string RegSzBytes(std::wstring_view text) {
  std::string bytes = WideToUtf16Le(text);
  bytes.append(2, '\0');
  return bytes;
}

}  // namespace vvr::platform
