// accounts.cpp: the account table (security/accounts in the machine root:
// one line "name TAB sid TAB admin TAB password hash" per account, written
// whole through a temporary file) and the calls that read it.
#include "platform/win32/security/accounts.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/sync/win_error.h"

namespace win {
namespace {

constexpr uint32_t first_account_rid = 3000;

// The rid is the only part of the SID that is stored; account_sid adds the fixed rest.
struct account {
    std::string name;   // UTF-8
    uint32_t rid = 0;
    bool administrator = false;
    std::string hash;   // crypto_pwhash_str form
};

// read_table and write_table do not lock, so their callers must hold this. A change holds it from
// the read to the write. It is not recursive and works within this process only.
std::mutex table_lock;

std::filesystem::path table_path()
{
    return machine::root_path() / "security" / "accounts";
}

bool fail(uint32_t error)
{
    set_last_error(error);
    return false;
}

// A missing file gives an empty table. A line that fails a check is skipped, so the next
// write_table leaves it out.
std::vector<account> read_table()
{
    std::vector<account> accounts;
    std::ifstream in(table_path());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        account a;
        std::string rid, admin;
        // At most nine digits are let through, so the largest rid, 999999999, fits in 32 bits and
        // stoul cannot throw. The hash takes the rest of the line, and a line without one is
        // skipped.
        if (std::getline(fields, a.name, '\t') && std::getline(fields, rid, '\t') && std::getline(fields, admin, '\t') &&
            std::getline(fields, a.hash) && !a.name.empty() && rid.find_first_not_of("0123456789") == std::string::npos &&
            !rid.empty() && rid.size() < 10) {
            a.rid = uint32_t(std::stoul(rid));
            a.administrator = admin == "1";
            accounts.push_back(std::move(a));
        }
    }
    return accounts;
}

bool write_table(const std::vector<account>& accounts)
{
    const std::filesystem::path file = table_path();
    std::error_code ec;
    // The error is not looked at here, because a missing folder makes the open below fail.
    std::filesystem::create_directories(file.parent_path(), ec);
    // The temporary file lies beside the table, so the rename stays in one folder and replaces the
    // table in one step: a reader finds the old table or the new one, not a part.
    const std::filesystem::path temp = file.string() + ".new";
    {
        // Made with its final mode: the hashes are never readable by others,
        // not even for a moment.
        ::unlink(temp.c_str());
        // O_EXCL makes the open fail if the name exists again after the unlink, so the mode given
        // here belongs to a new file and not to one left over.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        std::string text;
        for (const account& a : accounts)
            text += a.name + '\t' + std::to_string(a.rid) + '\t' + (a.administrator ? "1" : "0") + '\t' + a.hash + '\n';
        bool ok = true;
        // write may take fewer bytes than asked, so the loop goes on from at. An interrupted call
        // is tried again; another error or a zero result ends it.
        for (std::size_t at = 0; ok && at < text.size();) {
            const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
            if (n > 0) at += std::size_t(n);
            else ok = n < 0 && errno == EINTR;
        }
        // close stands first so that the descriptor is closed even after a failed write, and its
        // own error counts too.
        ok = (::close(fd) == 0) && ok;
        if (!ok) return false;
    }
    std::filesystem::rename(temp, file, ec);
    return !ec;
}

bool same_name(const std::string& utf8, std::u16string_view name)
{
    std::u16string wide;
    return machine::to_utf16(utf8, wide) && machine::names_equal(wide, name);
}

// Rid 3000 gives S-1-5-21-1000-1000-1000-3000. The accounts share all numbers before the rid, so
// the rid alone tells them apart.
sid account_sid(uint32_t rid)
{
    sid s;
    s.identifier_authority[5] = 5;
    const uint32_t subs[] = {21, 1000, 1000, 1000, rid};
    for (uint32_t v : subs) s.sub_authority[s.sub_authority_count++] = v;
    return s;
}

sid machine_sid()
{
    sid s = account_sid(0);
    // Dropping the last number leaves S-1-5-21-1000-1000-1000, the common start of the accounts'
    // SIDs.
    --s.sub_authority_count;
    return s;
}

std::u16string computer_name()
{
    char host[256] = {};
    // gethostname may cut a long name without ending it, so the last byte of the zeroed buffer is
    // kept out of its reach.
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) std::strcpy(host, "localhost");
    // Cut at the first dot, then to 15 characters, the NetBIOS limit: workstation-number-7.lan
    // ends up as WORKSTATION-NUM.
    std::string name(host, std::min(std::strcspn(host, "."), size_t(15)));
    std::u16string wide;
    machine::to_utf16(name, wide);
    for (char16_t& c : wide)
        if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    return wide;
}

}  // namespace

bool set_local_account(std::u16string_view name, std::u16string_view password, bool administrator)
{
    std::string utf8, pass;
    // A tab or line break in the name would split the table's fields or lines. sodium_init returns
    // 1 when it has already run, so only a negative result is a failure.
    if (name.empty() || name.find_first_of(u"\t\r\n") != std::u16string_view::npos || !machine::to_utf8(name, utf8) ||
        !machine::to_utf8(password, pass) || sodium_init() < 0)
        return fail(error_invalid_parameter);
    char hash[crypto_pwhash_STRBYTES];
    // This hash is slow by design, so it is made before the lock is taken. The result is text that
    // carries its own salt and cost settings.
    if (crypto_pwhash_str(hash, pass.data(), pass.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return fail(error_not_enough_memory);
    sodium_memzero(pass.data(), pass.size());
    std::lock_guard guard(table_lock);
    std::vector<account> accounts = read_table();
    auto it = std::find_if(accounts.begin(), accounts.end(), [&](const account& a) { return same_name(a.name, name); });
    if (it == accounts.end()) {
        uint32_t rid = first_account_rid;
        // With rids 3000 and 3004 in the table the new one is 3005; gaps are not filled.
        for (const account& a : accounts) rid = std::max(rid, a.rid + 1);
        accounts.push_back({utf8, rid, administrator, {}});
        // push_back may move the elements, so the iterator is taken anew.
        it = accounts.end() - 1;
    }
    // An account that was already there keeps its rid, and so its SID; its password and
    // administrator flag are replaced.
    it->administrator = administrator;
    it->hash = hash;
    if (!write_table(accounts)) return fail(error_access_denied);
    set_last_error(error_success);
    return true;
}

bool delete_local_account(std::u16string_view name)
{
    std::lock_guard guard(table_lock);
    std::vector<account> accounts = read_table();
    const auto end = std::remove_if(accounts.begin(), accounts.end(), [&](const account& a) { return same_name(a.name, name); });
    if (end == accounts.end()) return fail(error_none_mapped);
    accounts.erase(end, accounts.end());
    return write_table(accounts) || fail(error_access_denied);
}

bool logon_user_w(const char16_t* user, const char16_t* domain, const char16_t* password, uint32_t logon_type,
                  uint32_t, handle* token)
{
    if (!token || !user) return fail(error_invalid_parameter);
    *token = nullptr;
    // The logon type is checked for range but does not change the token.
    if (logon_type < logon32_logon_interactive || logon_type > 11) return fail(error_invalid_parameter);
    const std::u16string_view d = domain ? std::u16string_view(domain) : std::u16string_view();
    if (!d.empty() && d != u"." && !machine::names_equal(d, computer_name())) return fail(error_logon_failure);
    std::string pass;
    if (!machine::to_utf8(password ? std::u16string_view(password) : std::u16string_view(), pass))
        return fail(error_logon_failure);
    std::vector<account> accounts;
    {
        // The table is copied under the lock, so the slow password check below does not hold up
        // other callers.
        std::lock_guard guard(table_lock);
        accounts = read_table();
    }
    auto it = std::find_if(accounts.begin(), accounts.end(), [&](const account& a) { return same_name(a.name, user); });
    // The order matters: the hash is read only when an account was found. An unknown name and a
    // wrong password end in the same error.
    const bool right = it != accounts.end() && sodium_init() >= 0 &&
                       crypto_pwhash_str_verify(it->hash.c_str(), pass.data(), pass.size()) == 0;
    sodium_memzero(pass.data(), pass.size());
    if (!right) return fail(error_logon_failure);
    token_information info;
    info.user = account_sid(it->rid);
    const uint32_t on = se_group_mandatory | se_group_enabled_by_default | se_group_enabled;
    sid world, users, admins;
    uint32_t size = security_max_sid_size;
    create_well_known_sid(well_known_sid_type::world, nullptr, &world, &size);
    create_well_known_sid(well_known_sid_type::builtin_users, nullptr, &users, &size);
    create_well_known_sid(well_known_sid_type::builtin_administrators, nullptr, &admins, &size);
    info.groups = {{world, on}, {users, on}};
    if (it->administrator) info.groups.push_back({admins, on});
    info.default_dacl.entries.push_back({access_allowed_ace_type, 0, 0x10000000, info.user});
    *token = make_token(info);
    if (!*token) return fail(error_not_enough_memory);
    set_last_error(error_success);
    return true;
}

bool get_computer_name_w(char16_t* buffer, uint32_t* size)
{
    if (!size) return fail(error_invalid_parameter);
    const std::u16string name = computer_name();
    // With a 5-character name, room for 5 is too little because of the NUL, and size comes back as
    // 6. On success it comes back as 5, without the NUL.
    if (!buffer || *size <= name.size()) {
        *size = uint32_t(name.size() + 1);
        return fail(error_insufficient_buffer);
    }
    std::memcpy(buffer, name.c_str(), (name.size() + 1) * 2);
    *size = uint32_t(name.size());
    set_last_error(error_success);
    return true;
}

bool get_user_name_a(char* buffer, uint32_t* size)
{
    if (!size) return fail(error_invalid_parameter);
    std::string name;
    machine::to_utf8(machine::user_name(), name);
    // Sizes here are UTF-8 bytes, and unlike in get_computer_name_w the size given back on success
    // also counts the NUL.
    if (!buffer || *size <= name.size()) {
        *size = uint32_t(name.size() + 1);
        return fail(error_insufficient_buffer);
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *size = uint32_t(name.size() + 1);
    set_last_error(error_success);
    return true;
}

bool lookup_account_name_w(const char16_t* system, const char16_t* name, sid* s, uint32_t* sid_size,
                           char16_t* domain, uint32_t* domain_size, uint32_t* use)
{
    if (system || !name || !sid_size || !domain_size) return fail(error_invalid_parameter);
    const std::u16string computer = computer_name();
    sid found;
    uint32_t kind;
    // The computer's name is tried first, so it wins over an account of the same name.
    if (machine::names_equal(name, computer)) {
        found = machine_sid();
        kind = sid_type_domain;
    } else {
        std::vector<account> accounts;
        {
            std::lock_guard guard(table_lock);
            accounts = read_table();
        }
        auto it = std::find_if(accounts.begin(), accounts.end(), [&](const account& a) { return same_name(a.name, name); });
        if (it == accounts.end()) return fail(error_none_mapped);
        found = account_sid(it->rid);
        kind = sid_type_user;
    }
    const uint32_t need = get_length_sid(&found);
    // When either buffer is too small both sizes are set, so one failed call tells the caller all
    // it needs. An account's SID takes 8 + 5 * 4 = 28 bytes, the machine's 24.
    if (!s || !domain || *sid_size < need || *domain_size <= computer.size()) {
        *sid_size = need;
        *domain_size = uint32_t(computer.size() + 1);
        return fail(error_insufficient_buffer);
    }
    *s = found;
    *sid_size = need;
    std::memcpy(domain, computer.c_str(), (computer.size() + 1) * 2);
    *domain_size = uint32_t(computer.size());
    if (use) *use = kind;
    set_last_error(error_success);
    return true;
}

}  // namespace win
