// registry.cpp: the registry store over SQLite: keys and values in two
// tables, names kept as given and compared by their upper-case form.
#include "platform/machine/registry.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <bit>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/nt/clock.h"
#include "platform/nt/debug.h"

namespace machine {
namespace {

// name_blob, statement::name and the number helpers at the end copy memory as it lies, so on a
// big-endian host the stored bytes would differ. fold_blob alone builds its byte order explicitly.
static_assert(std::endian::native == std::endian::little, "UTF-16 and numbers are stored little-endian");

// Long enough for any writer of another process to finish its transaction.
constexpr int busy_timeout_ms = 60'000;

// Run at every writable open, so each statement must do nothing when its table exists.
// UNIQUE(parent, fold) does two jobs: it refuses two sibling keys that differ only in case, and it
// supplies the index for looking up a child and listing children in order.
const char* const schema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"   // never reused: stale ids stay stale
    " parent INTEGER NOT NULL,"                // 0 above \Registry
    " name BLOB NOT NULL,"                     // UTF-16LE as given
    " fold BLOB NOT NULL,"                     // upper case, UTF-16BE: byte order is name order
    " last_write INTEGER NOT NULL,"
    " UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    " key INTEGER NOT NULL, name BLOB NOT NULL, fold BLOB NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL,"
    " PRIMARY KEY(key, fold)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value TEXT);"
    // A key's access list, entries in their order; none: the default.
    "CREATE TABLE IF NOT EXISTS access("
    " key INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " type INTEGER NOT NULL, flags INTEGER NOT NULL, mask INTEGER NOT NULL,"
    " trustee BLOB NOT NULL,"                  // UTF-16LE SID text
    " PRIMARY KEY(key, seq)) WITHOUT ROWID;";

void trace(const std::string& text)
{
    nt::dbg_print(0, 0, "registry: " + text + "\n");
}

// A failed SQLite call as a status, traced once where it happens.
nt::status failure(int rc, const char* detail, sqlite3* db)
{
    // A store this process may only read (a user who cannot write the root):
    // said as what it is, with the store it concerns.
    if ((rc & 0xFF) == SQLITE_READONLY) {
        // The name can be null without a handle and empty for a database without a file, so both
        // are handled in the message.
        const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
        trace(std::string("this user may only read the machine's registry") + (file && *file ? " " : "") +
              (file ? file : "") + ": a change was refused");
        return nt::status::access_denied;
    }
    // Codes that are not about a read-only store end up here. Busy and locked become io_timeout,
    // since the connection's busy timeout has then already been given its chance; the rest count
    // as a failed registry.
    trace(std::string(sqlite3_errstr(rc)) + ": " + (detail ? detail : ""));
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return nt::status::io_timeout;
    return nt::status::registry_io_failed;
}

// Takes the UTF-16 units as raw bytes, two for each, so a zero unit inside a name is kept: "Run"
// becomes 6 bytes.
std::string name_blob(std::u16string_view name)
{
    return std::string(reinterpret_cast<const char*>(name.data()), name.size() * 2);
}

// Folds each unit and writes its high byte first, because SQLite compares blobs byte by byte.
// U+00FF and U+0100 show why: as 00 FF and 01 00 they sort correctly, while little-endian FF 00
// and 00 01 would sort the wrong way round. The same bytes serve for equality and for the
// enumeration order.
std::string fold_blob(std::u16string_view name)
{
    std::string out(name.size() * 2, '\0');
    for (size_t i = 0; i < name.size(); ++i) {
        char16_t c = fold_char(name[i]);
        out[2 * i] = char(c >> 8);
        out[2 * i + 1] = char(c & 0xFF);
    }
    return out;
}

// One prepared statement; a failure of prepare or step is kept and
// reported by status().
class statement {
public:
    // A failed prepare leaves rc set, and bind and row then do nothing, so a chain of calls needs
    // only one check at its end. The bind numbers start at 1 and the column numbers at 0, as in
    // SQLite.
    statement(sqlite3* db, const char* sql) : db(db)
    {
        rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    }
    ~statement() { sqlite3_finalize(s); }
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;

    statement& bind(int i, int64_t v)
    {
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, i, v);
        return *this;
    }
    // An empty blob is bound as a zero-length blob, never as NULL. Sizes
    // go over whole (no cast to int); set_value refuses the ones SQLite
    // cannot hold before they get here.
    statement& bind(int i, const std::string& bytes)
    {
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_blob64(s, i, bytes.data() ? bytes.data() : "", bytes.size(), SQLITE_TRANSIENT);
        // SQLITE_TRANSIENT makes SQLite take its own copy, as the bytes often come from a
        // temporary such as fold_blob's result.
        return *this;
    }
    statement& bind(int i, std::span<const uint8_t> bytes)
    {
        // An empty span may carry a null pointer, which SQLite would bind as NULL and the NOT NULL
        // data column would refuse; the address of this byte with length 0 avoids that.
        static const uint8_t none = 0;
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_blob64(s, i, bytes.empty() ? &none : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
        return *this;
    }
    // True while there is a row; false at the end or on failure.
    bool row()
    {
        if (rc != SQLITE_OK && rc != SQLITE_ROW) return false;
        rc = sqlite3_step(s);
        // The end of the rows is turned back into SQLITE_OK, so false from row() is ambiguous by
        // itself; status() afterwards tells an end from an error.
        if (rc == SQLITE_DONE) { rc = SQLITE_OK; return false; }
        return rc == SQLITE_ROW;
    }
    // Steps to the first row: success when there is one, `none` when there
    // is none, the failure otherwise.
    nt::status first(nt::status none)
    {
        if (row()) return nt::status::success;
        nt::status st = status();
        return nt::success(st) ? none : st;
    }
    nt::status run()
    {
        // Steps to the end, as a statement that changes data has nothing more to report than its
        // final status.
        while (row()) {}
        return status();
    }
    nt::status status() const
    {
        if (rc == SQLITE_OK || rc == SQLITE_ROW) return nt::status::success;
        return failure(rc, sqlite3_errmsg(db), db);
    }
    int64_t integer(int col) { return sqlite3_column_int64(s, col); }
    // Valid only while row() has just returned true. The byte count is halved to get units, and
    // memcpy is used because the blob need not be aligned for char16_t.
    std::u16string name(int col)
    {
        const void* p = sqlite3_column_blob(s, col);
        size_t n = size_t(sqlite3_column_bytes(s, col)) / 2;
        std::u16string out(n, u'\0');
        if (n) std::memcpy(out.data(), p, n * 2);
        return out;
    }
    std::vector<uint8_t> bytes(int col)
    {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, col));
        // SQLite returns a null pointer for a zero-length blob, so empty data comes back as an
        // empty vector.
        return p ? std::vector<uint8_t>(p, p + sqlite3_column_bytes(s, col)) : std::vector<uint8_t>();
    }
    // A row of name, type, data.
    void value(reg_value& out)
    {
        out.name = name(0);
        out.type = uint32_t(integer(1));
        out.data = bytes(2);
    }

private:
    sqlite3* db;
    sqlite3_stmt* s = nullptr;
    int rc;
};

}  // namespace

// Holds the connection and the steps shared by the public methods. A public method passes its work
// to run(), which takes the lock and opens a transaction; exists, child, insert_key, touch,
// resolve and deletable expect to be called from inside one and do no locking themselves. That way
// the check that a key exists and the change that follows see the same state.
struct registry_store::impl {
    sqlite3* db = nullptr;
    // The connection is opened with SQLITE_OPEN_NOMUTEX, so SQLite does not guard it and this lock
    // must. It is recursive because work run by transact() calls public methods of the same store
    // on the same thread.
    std::recursive_mutex lock;
    int depth = 0;                  // transactions open on this connection
    // Filled in while the store is opened and not changed afterwards.
    key_id hives[3] = {};           // \Registry, its Machine and User

    // SQLite usually hands back a handle even when opening fails, and this releases that too; a
    // null one is ignored.
    ~impl() { sqlite3_close_v2(db); }

    nt::status exec(const char* sql)
    {
        char* msg = nullptr;
        int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
        nt::status st = rc == SQLITE_OK ? nt::status::success : failure(rc, msg, db);
        // The message was allocated by SQLite and must be freed by it, after failure() has used
        // it. Null is fine here.
        sqlite3_free(msg);
        return st;
    }

    // Runs `work` in a transaction of its own, or inside the one already open.
    template <class F>
    nt::status run(bool write, F&& work)
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        // A writer takes the write lock at the start, where the busy timeout can wait for it.
        // Reading first and upgrading later could fail at once if another process had written in
        // between.
        const char* begin = write ? "BEGIN IMMEDIATE" : "BEGIN";
        const char* keep = "COMMIT";
        const char* drop = "ROLLBACK";
        if (depth > 0) {
            // A read inside an open transaction needs no savepoint, as it has nothing to undo. The
            // depth still rises, so anything nested in it sees a transaction open.
            if (!write) {
                ++depth;
                nt::status st = work();
                --depth;
                return st;
            }
            begin = "SAVEPOINT nested";
            keep = "RELEASE nested";
            // Rolling back to a savepoint undoes its changes but leaves it on the stack, so it
            // must be released as well. Nested savepoints may share the name, since SQLite picks
            // the most recent.
            drop = "ROLLBACK TO nested; RELEASE nested";
        }
        nt::status st = exec(begin);
        if (!nt::success(st)) return st;
        ++depth;
        st = work();
        --depth;
        // The status returned by work decides between keeping and dropping. In a nested call this
        // undoes the inner changes alone: if transact()'s work ignores a failed set_value and
        // returns success, its other writes are still committed.
        if (nt::success(st)) {
            nt::status c = exec(keep);
            if (nt::success(c)) return st;
            // A commit that fails may leave the transaction open, so control falls through to the
            // rollback and the commit's error is returned.
            st = c;
        }
        exec(drop);
        return st;
    }

    bool is_hive(key_id k) const { return k == hives[0] || k == hives[1] || k == hives[2]; }

    // Separates a number that was never a key from one whose row is gone. As ids are not reused, a
    // missing row gives key_deleted and can't turn into some newer key.
    nt::status exists(key_id k)
    {
        if (k <= no_key) return nt::status::invalid_handle;
        return statement(db, "SELECT 1 FROM keys WHERE id=?1").bind(1, k).first(nt::status::key_deleted);
    }

    // Compares the folded form, so "Software" and "SOFTWARE" find the same row. The out id is
    // written only on success.
    nt::status child(key_id parent, std::u16string_view name, key_id& out)
    {
        statement q(db, "SELECT id FROM keys WHERE parent=?1 AND fold=?2");
        nt::status st = q.bind(1, parent).bind(2, fold_blob(name)).first(nt::status::object_name_not_found);
        if (nt::success(st)) out = q.integer(0);
        return st;
    }

    nt::status parent_of(key_id k, key_id& out)
    {
        statement q(db, "SELECT parent FROM keys WHERE id=?1");
        nt::status st = q.bind(1, k).first(nt::status::key_deleted);
        if (nt::success(st)) out = q.integer(0);
        return st;
    }

    // Stamps the new key with the current time; the parent's time is left to the caller. A sibling
    // with the same folded name makes the insert fail, so callers look with child() first, inside
    // the same write transaction.
    nt::status insert_key(key_id parent, std::u16string_view name, key_id& out)
    {
        statement q(db, "INSERT INTO keys(parent, name, fold, last_write) VALUES(?1, ?2, ?3, ?4)");
        nt::status st = q.bind(1, parent).bind(2, name_blob(name)).bind(3, fold_blob(name))
                            .bind(4, nt::system_time()).run();
        out = sqlite3_last_insert_rowid(db);
        return st;
    }

    nt::status touch(key_id k)
    {
        return statement(db, "UPDATE keys SET last_write=?2 WHERE id=?1").bind(1, k).bind(2, nt::system_time()).run();
    }

    // Walks the path one name at a time, from the given parent or, for an absolute path, from
    // above \Registry. For "\Registry\Machine\Foo\Bar" with Foo missing, Bar is made only if
    // create_parents is set; otherwise the missing Foo ends the walk with object_name_not_found.
    // An empty path with a valid parent yields that parent.
    nt::status resolve(key_id parent, std::u16string_view path, bool create, bool create_parents,
                       key_id& out, disposition* result)
    {
        bool absolute = !path.empty() && path[0] == u'\\';
        // A path must start with a backslash exactly when no parent is given. An empty path
        // without a parent is therefore refused here as well.
        if (absolute != (parent == no_key)) return nt::status::object_path_syntax_bad;
        if (parent != no_key) {
            nt::status st = exists(parent);
            if (!nt::success(st)) return st;
        }
        // Checks the length of every name before the walk, so an overlong name deep in the path is
        // refused before any lookup or insert.
        for (size_t pos = 0, end; pos < path.size(); pos = end + 1) {
            end = std::min(path.find(u'\\', pos), path.size());
            if (end - pos > max_key_name) return nt::status::invalid_parameter;
        }
        key_id cur = parent;
        bool created = false;
        size_t pos = 0;
        while (pos < path.size()) {
            size_t end = path.find(u'\\', pos);
            if (end == path.npos) end = path.size();
            std::u16string_view name = path.substr(pos, end - pos);
            pos = end + 1;
            // Leading, doubled and trailing backslashes give empty names, which are skipped.
            if (name.empty()) continue;
            // Looks past trailing backslashes, so in "A\B\\" the name B is still the last one and
            // may be created without create_parents.
            bool last = path.find_first_not_of(u'\\', end) == path.npos;
            key_id next = no_key;
            nt::status st = child(cur, name, next);
            if (st == nt::status::object_name_not_found && create && (last || create_parents)) {
                // Hives are not made here: below \Registry only its two roots exist.
                if (cur == no_key || cur == hives[0]) return nt::status::access_denied;
                st = insert_key(cur, name, next);
                // A new subkey changes its parent, so the parent's last write time moves too.
                if (nt::success(st)) st = touch(cur);
                created = true;
            }
            if (!nt::success(st)) return st;
            cur = next;
        }
        // Reached when an absolute path held nothing but backslashes, so no key was named.
        if (cur == no_key) return nt::status::object_name_invalid;
        // Written only once the whole walk has succeeded; a failure leaves the caller's id as it
        // was.
        out = cur;
        if (result) *result = created ? disposition::created : disposition::opened;
        return nt::status::success;
    }

    // A key that may be deleted: present, and not one of the hive roots.
    nt::status deletable(key_id k, key_id& parent)
    {
        nt::status st = exists(k);
        if (!nt::success(st)) return st;
        // The three roots stay even when empty: their ids are cached in hives for the life of the
        // store, and resolve() refuses to make them again.
        if (is_hive(k)) return nt::status::access_denied;
        return parent_of(k, parent);
    }
};

registry_store::registry_store(std::filesystem::path path, std::unique_ptr<impl> d)
    : path(std::move(path)), d(std::move(d))
{
}

registry_store::~registry_store() = default;

// Opens the store for writing, making the folder, file, tables and three root keys where absent.
// Returns null with st set on any failure; the half-built impl then closes its connection by
// itself.
std::shared_ptr<registry_store> registry_store::open(const std::filesystem::path& root, nt::status& st)
{
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) {
        trace("cannot create " + root.string() + ": " + ec.message());
        st = nt::status_from_errno(ec.value());
        return nullptr;
    }
    auto d = std::make_unique<impl>();
    std::filesystem::path file = root / "registry.db";
    int rc = sqlite3_open_v2(file.c_str(), &d->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        trace("cannot open " + file.string() + ": " + sqlite3_errstr(rc));
        st = nt::status::registry_io_failed;
        return nullptr;
    }
    sqlite3_busy_timeout(d->db, busy_timeout_ms);
    // Set before any transaction, because SQLite can't switch to WAL inside one. WAL lets readers
    // go on while another process writes.
    st = d->exec("PRAGMA journal_mode=WAL");
    // With WAL, NORMAL keeps the database consistent after a power loss, though the last commits
    // may be missing.
    if (nt::success(st)) st = d->exec("PRAGMA synchronous=NORMAL");
    if (nt::success(st)) {
        // Tables and roots are made in one write transaction, so of two processes starting
        // together the second waits and then finds the rows of the first.
        st = d->run(true, [&] {
            nt::status s = d->exec(schema);
            const char16_t* names[] = {u"Registry", u"Machine", u"User"};
            for (int i = 0; i < 3 && nt::success(s); ++i) {
                // \Registry comes first in the list because Machine and User need its id as their
                // parent.
                key_id parent = i == 0 ? no_key : d->hives[0];
                s = d->child(parent, names[i], d->hives[i]);
                if (s == nt::status::object_name_not_found) s = d->insert_key(parent, names[i], d->hives[i]);
            }
            return s;
        });
    }
    if (!nt::success(st)) {
        trace("cannot set up " + file.string());
        return nullptr;
    }
    return std::shared_ptr<registry_store>(new registry_store(file, std::move(d)));
}

// Opens an existing store without creating or changing anything. A missing file gives
// object_name_not_found, and so does a store in which one of the three root keys is absent, since
// child() is used here without insert_key.
std::shared_ptr<registry_store> registry_store::open_read_only(const std::filesystem::path& root, nt::status& st)
{
    std::filesystem::path file = root / "registry.db";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        st = nt::status::object_name_not_found;
        return nullptr;
    }
    // While a writer has the store open, its journal files are there and
    // are read beside it. Without them, a reader that cannot create them
    // takes the file as it stands: nobody else has it open to change it.
    const bool journal = std::filesystem::exists(root / "registry.db-shm", ec) &&
                         std::filesystem::exists(root / "registry.db-wal", ec);
    for (const char* uri_tail : {"", "?immutable=1"}) {
        // Without both journal files the plain open is skipped and only the immutable one is
        // tried. With them the plain one goes first, and the immutable one follows only if reading
        // the roots fails.
        if (!journal && !*uri_tail) continue;
        auto d = std::make_unique<impl>();
        const std::string uri = "file:" + file.string() + uri_tail;
        int rc = sqlite3_open_v2(uri.c_str(), &d->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            trace("cannot open " + file.string() + " to read: " + sqlite3_errstr(rc));
            st = nt::status::registry_io_failed;
            return nullptr;
        }
        sqlite3_busy_timeout(d->db, busy_timeout_ms);
        // Finding the roots also proves that the file can be read, as opening a SQLite file alone
        // does not yet read its contents.
        st = d->run(false, [&] {
            const char16_t* names[] = {u"Registry", u"Machine", u"User"};
            nt::status s = nt::status::success;
            for (int i = 0; i < 3 && nt::success(s); ++i)
                s = d->child(i == 0 ? no_key : d->hives[0], names[i], d->hives[i]);
            return s;
        });
        if (nt::success(st)) return std::shared_ptr<registry_store>(new registry_store(file, std::move(d)));
    }
    trace("cannot read " + file.string());
    return nullptr;
}

nt::status registry_store::open_key(key_id parent, std::u16string_view path, key_id& out)
{
    return d->run(false, [&] { return d->resolve(parent, path, false, false, out, nullptr); });
}

// The path is resolved in one write transaction, so when a later name fails, the parents made on
// the way are rolled back too. An already present key is a success, told apart through result.
nt::status registry_store::create_key(key_id parent, std::u16string_view path, key_id& out,
                                      disposition* result, bool create_parents)
{
    return d->run(true, [&] { return d->resolve(parent, path, true, create_parents, out, result); });
}

// Runs the existence check first so that a deleted key gives key_deleted and not the
// object_name_not_found of a missing value. Both reads see one snapshot. The name returned is the
// stored spelling, not the one asked for.
nt::status registry_store::query_value(key_id key, std::u16string_view name, reg_value& out)
{
    return d->run(false, [&] {
        nt::status st = d->exists(key);
        if (!nt::success(st)) return st;
        statement q(d->db, "SELECT name, type, data FROM vals WHERE key=?1 AND fold=?2");
        st = q.bind(1, key).bind(2, fold_blob(name)).first(nt::status::object_name_not_found);
        if (nt::success(st)) q.value(out);
        return st;
    });
}

// Creates the value or replaces its type and data, then moves the key's last write time. Both
// happen in one transaction, so a failure in either leaves the key unchanged.
nt::status registry_store::set_value(key_id key, std::u16string_view name, uint32_t type,
                                     std::span<const uint8_t> data)
{
    if (name.size() > max_value_name) return nt::status::invalid_parameter;
    return d->run(true, [&] {
        // Data longer than the database holds in one field is refused
        // before a byte of it is read.
        if (data.size() >= uint64_t(sqlite3_limit(d->db, SQLITE_LIMIT_LENGTH, -1)))
            return nt::status::insufficient_resources;
        nt::status st = d->exists(key);
        if (!nt::success(st)) return st;
        // The conflict is found on the folded name, and the update leaves the name column alone:
        // setting "PATH" over an existing "Path" changes the data but keeps the first spelling.
        st = statement(d->db,
                       "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
                       " ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data")
                 .bind(1, key).bind(2, name_blob(name)).bind(3, fold_blob(name))
                 .bind(4, int64_t(type)).bind(5, data).run();
        return nt::success(st) ? d->touch(key) : st;
    });
}

nt::status registry_store::delete_value(key_id key, std::u16string_view name)
{
    return d->run(true, [&] {
        nt::status st = d->exists(key);
        if (!nt::success(st)) return st;
        st = statement(d->db, "DELETE FROM vals WHERE key=?1 AND fold=?2").bind(1, key).bind(2, fold_blob(name)).run();
        if (!nt::success(st)) return st;
        // A DELETE that matches nothing is a success for SQLite, so the row count is what reveals
        // a missing value.
        if (sqlite3_changes(d->db) == 0) return nt::status::object_name_not_found;
        return d->touch(key);
    });
}

// Removes one key without subkeys, along with its values and access entries. The tables have no
// foreign keys, so those rows would stay behind if they were not deleted here. The parent's last
// write time moves, as its list of subkeys has changed.
nt::status registry_store::delete_key(key_id key)
{
    return d->run(true, [&] {
        key_id parent = no_key;
        nt::status st = d->deletable(key, parent);
        if (!nt::success(st)) return st;
        statement sub(d->db, "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1");
        if (sub.bind(1, key).row()) return nt::status::cannot_delete;
        // No row can also mean that the query failed; without this check a key with subkeys might
        // be deleted on an error.
        if (st = sub.status(); !nt::success(st)) return st;
        st = statement(d->db, "DELETE FROM vals WHERE key=?1").bind(1, key).run();
        if (nt::success(st)) st = statement(d->db, "DELETE FROM access WHERE key=?1").bind(1, key).run();
        if (nt::success(st)) st = statement(d->db, "DELETE FROM keys WHERE id=?1").bind(1, key).run();
        return nt::success(st) ? d->touch(parent) : st;
    });
}

// Removes a key and everything below it in one transaction, so a failure halfway leaves the tree
// whole. Hive roots are refused, as in delete_key.
nt::status registry_store::delete_tree(key_id key)
{
    return d->run(true, [&] {
        key_id parent = no_key;
        nt::status st = d->deletable(key, parent);
        if (!nt::success(st)) return st;
        // Starts from the given key and keeps adding the keys whose parent is already in the set.
        // Each of the three statements computes the set anew from the keys table, so the keys must
        // go last: deleted earlier, they would leave nothing to find their values and access
        // entries by.
        const char* below = "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
                            " SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) ";
        st = statement(d->db, (std::string(below) + "DELETE FROM vals WHERE key IN tree").c_str()).bind(1, key).run();
        if (nt::success(st))
            st = statement(d->db, (std::string(below) + "DELETE FROM access WHERE key IN tree").c_str()).bind(1, key).run();
        if (nt::success(st))
            st = statement(d->db, (std::string(below) + "DELETE FROM keys WHERE id IN tree").c_str()).bind(1, key).run();
        return nt::success(st) ? d->touch(parent) : st;
    });
}

// The index is a position in the folded name order at the time of the call. With A, B and C
// present, deleting A makes index 1 mean C, so a caller that deletes as it goes should keep asking
// for index 0. Past the end the result is no_more_entries.
nt::status registry_store::enum_key(key_id key, uint32_t index, std::u16string& name, int64_t* last_write_time)
{
    return d->run(false, [&] {
        nt::status st = d->exists(key);
        if (!nt::success(st)) return st;
        statement q(d->db, "SELECT name, last_write FROM keys WHERE parent=?1 ORDER BY fold LIMIT 1 OFFSET ?2");
        st = q.bind(1, key).bind(2, int64_t(index)).first(nt::status::no_more_entries);
        if (!nt::success(st)) return st;
        name = q.name(0);
        if (last_write_time) *last_write_time = q.integer(1);
        return st;
    });
}

// Uses the same positions as enum_key, in folded name order, so adding or deleting a value between
// calls shifts those after it.
nt::status registry_store::enum_value(key_id key, uint32_t index, reg_value& out)
{
    return d->run(false, [&] {
        nt::status st = d->exists(key);
        if (!nt::success(st)) return st;
        statement q(d->db, "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY fold LIMIT 1 OFFSET ?2");
        st = q.bind(1, key).bind(2, int64_t(index)).first(nt::status::no_more_entries);
        if (nt::success(st)) q.value(out);
        return st;
    });
}

// Gathers counts and longest lengths so that a caller can size its buffers before enumerating.
// Name lengths are in UTF-16 units and data lengths in bytes.
nt::status registry_store::query_key_info(key_id key, reg_key_info& out)
{
    return d->run(false, [&] {
        nt::status st = d->exists(key);
        if (!nt::success(st)) return st;
        statement k(d->db, "SELECT last_write FROM keys WHERE id=?1");
        if (!k.bind(1, key).row()) return k.status();
        out = {};
        out.last_write_time = k.integer(0);
        // length() of a blob counts bytes, hence the halving: "Machine" is stored in 14 bytes and
        // counts 7. Without subkeys max() is NULL, which coalesce turns into 0.
        statement s(d->db, "SELECT count(*), coalesce(max(length(name)), 0) / 2 FROM keys WHERE parent=?1");
        if (s.bind(1, key).row()) {
            out.subkeys = uint32_t(s.integer(0));
            out.max_subkey_name = uint32_t(s.integer(1));
        }
        statement v(d->db, "SELECT count(*), coalesce(max(length(name)), 0) / 2, coalesce(max(length(data)), 0)"
                           " FROM vals WHERE key=?1");
        if (v.bind(1, key).row()) {
            out.values = uint32_t(v.integer(0));
            out.max_value_name = uint32_t(v.integer(1));
            out.max_value_data = uint32_t(v.integer(2));
        }
        st = s.status();
        return nt::success(st) ? v.status() : st;
    });
}

// Returns the entries in the order they were set, by seq. A key without any gives success and an
// empty list, which stands for the default access.
nt::status registry_store::query_key_access(key_id key, std::vector<key_access_entry>& out)
{
    return d->run(false, [&] {
        nt::status st = d->exists(key);
        if (!nt::success(st)) return st;
        statement q(d->db, "SELECT type, flags, mask, trustee FROM access WHERE key=?1 ORDER BY seq");
        q.bind(1, key);
        // Collected aside and handed over only after the last step succeeded, so an error midway
        // never leaves the caller with part of a list.
        std::vector<key_access_entry> entries;
        while (q.row()) {
            key_access_entry e;
            e.type = uint8_t(q.integer(0));
            e.flags = uint8_t(q.integer(1));
            e.mask = uint32_t(q.integer(2));
            e.trustee = q.name(3);
            entries.push_back(std::move(e));
        }
        st = q.status();
        if (nt::success(st)) out = std::move(entries);
        return st;
    });
}

// Replaces the whole list: the old entries go first, since the new ones start again at seq 0 and
// would collide with them. An empty list leaves no rows and so returns the key to the default. A
// failed insert rolls the deletion back as well.
nt::status registry_store::set_key_access(key_id key, const std::vector<key_access_entry>& entries)
{
    return d->run(true, [&] {
        nt::status st = d->exists(key);
        if (!nt::success(st)) return st;
        st = statement(d->db, "DELETE FROM access WHERE key=?1").bind(1, key).run();
        for (size_t i = 0; i < entries.size() && nt::success(st); ++i) {
            const key_access_entry& e = entries[i];
            st = statement(d->db, "INSERT INTO access(key, seq, type, flags, mask, trustee) VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
                     .bind(1, key).bind(2, int64_t(i)).bind(3, int64_t(e.type)).bind(4, int64_t(e.flags))
                     .bind(5, int64_t(e.mask)).bind(6, name_blob(e.trustee)).run();
        }
        return st;
    });
}

// Climbs from the key to the top, putting each name in front of what is there: for Machine the
// text is first "\Machine", then "\Registry\Machine". The names have the spelling they were stored
// with.
nt::status registry_store::key_path(key_id key, std::u16string& out)
{
    return d->run(false, [&] {
        nt::status st = d->exists(key);
        if (!nt::success(st)) return st;
        std::u16string path;
        for (key_id k = key; k != no_key;) {
            statement q(d->db, "SELECT parent, name FROM keys WHERE id=?1");
            if (st = q.bind(1, k).first(nt::status::key_deleted); !nt::success(st)) return st;
            path.insert(0, q.name(1));
            path.insert(0, 1, u'\\');
            k = q.integer(0);
        }
        out = std::move(path);
        return nt::status::success;
    });
}

// Moves committed changes from the journal into the database file. PASSIVE does as much as it can
// without waiting for other readers or writers, so some may remain in the journal. It takes the
// lock itself because it does not go through run().
nt::status registry_store::flush()
{
    std::lock_guard<std::recursive_mutex> g(d->lock);
    return d->exec("PRAGMA wal_checkpoint(PASSIVE)");
}

// Groups several calls into one write transaction. The calls made by work on this store nest as
// savepoints, and the status work returns commits or drops them together. The lock is held
// throughout, so other threads using this store wait until work ends.
nt::status registry_store::transact(const std::function<nt::status()>& work)
{
    return d->run(true, work);
}

std::u16string current_user_path()
{
    return std::u16string(users_hive) + u"\\" + user_sid();
}

namespace {
// The process's store. Never destroyed: code that runs at exit may still
// reach it.
struct process_store {
    std::mutex lock;
    std::shared_ptr<registry_store> store;
    // The root the store was opened for; registry() compares it at every call and opens another
    // store when the machine root has changed.
    std::filesystem::path root;
    // The process that opened the store. A different getpid() means this is a forked child holding
    // its parent's connection.
    pid_t pid = 0;
    // Connections a fork inherited: closing them in the child would disturb
    // the parent's locks, so they are only kept out of the way.
    std::vector<std::shared_ptr<registry_store>> inherited;
};

// False when this process is refused writing there (rights, read-only mount).
bool writable(const std::filesystem::path& path)
{
    // Only a refusal counts as not writable. A path that does not exist yet fails with ENOENT and
    // gives true, so a new root goes on to be prepared.
    return ::access(path.c_str(), W_OK) == 0 || (errno != EACCES && errno != EROFS && errno != EPERM);
}

process_store& the_process_store()
{
    static process_store* p = new process_store;
    return *p;
}
}  // namespace

// Returns the store of the current machine root, opening it on first use, after a fork or when the
// root has changed. Null means it could not be opened; nothing is remembered then, so the next
// call tries again.
std::shared_ptr<registry_store> registry()
{
    process_store& p = the_process_store();
    std::lock_guard<std::mutex> g(p.lock);
    // Must come before the reuse check below: the move leaves store empty, so the child opens a
    // connection of its own.
    if (p.store && p.pid != ::getpid())
        p.inherited.push_back(std::move(p.store));
    std::filesystem::path root = root_path();
    if (p.store && p.root == root)
        return p.store;
    // Drops only this reference; a caller still holding the store of the earlier root keeps it
    // open.
    p.store.reset();
    nt::status st = nt::status::success;
    std::error_code ec;
    // A user who may not write a prepared root still reads the machine it
    // holds; it is not prepared for that user.
    if ((!writable(root) || !writable(root / "registry.db")) && std::filesystem::exists(root / "registry.db", ec)) {
        p.store = registry_store::open_read_only(root, st);
    } else {
        st = prepare_root(root);
        if (nt::success(st))
            p.store = registry_store::open(root, st);
    }
    if (!p.store) {
        trace("no registry store in " + root.string());
        return nullptr;
    }
    p.root = root;
    p.pid = ::getpid();
    return p.store;
}

// Lets go of the process's reference, so the connection closes once the last caller has released
// its own. A later registry() call opens the store again. In a forked child the parent's
// connection is set aside first, as in registry().
void close_registry()
{
    process_store& p = the_process_store();
    std::lock_guard<std::mutex> g(p.lock);
    if (p.store && p.pid != ::getpid())
        p.inherited.push_back(std::move(p.store));
    p.store.reset();
}

// The text as UTF-16LE with a terminating zero unit, which the zero-filled buffer already
// supplies: "ab" gives (2 + 1) * 2 = 6 bytes, 61 00 62 00 00 00.
std::vector<uint8_t> reg_sz_bytes(std::u16string_view text)
{
    std::vector<uint8_t> out((text.size() + 1) * 2, 0);
    if (!text.empty()) std::memcpy(out.data(), text.data(), text.size() * 2);   // an empty view may have no data
    return out;
}

// Joins the terminated texts and closes the list with one more zero unit: "a" and "b" give 4 + 4 +
// 2 = 10 bytes. An empty list is just the 2 closing bytes.
std::vector<uint8_t> reg_multi_sz_bytes(const std::vector<std::u16string>& texts)
{
    std::vector<uint8_t> out;
    for (const std::u16string& t : texts) {
        std::vector<uint8_t> one = reg_sz_bytes(t);
        out.insert(out.end(), one.begin(), one.end());
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Copies the number as it lies in memory, low byte first: 1 becomes 01 00 00 00.
std::vector<uint8_t> reg_dword_bytes(uint32_t v)
{
    std::vector<uint8_t> out(4);
    std::memcpy(out.data(), &v, 4);
    return out;
}

std::vector<uint8_t> reg_qword_bytes(uint64_t v)
{
    std::vector<uint8_t> out(8);
    std::memcpy(out.data(), &v, 8);
    return out;
}

}  // namespace machine
