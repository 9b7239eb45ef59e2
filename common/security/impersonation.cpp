// impersonation.cpp: beginning and ending an impersonation, with its traces.
#include "common/security/impersonation.h"

#if !KORVALUNE_KERNEL
#include <sodium.h>

#include "common/format/tformat.h"
#include "common/security/admin.h"
#include "platform/win32/file/file.h"
#include "platform/win32/security/accounts.h"
#include "platform/win32/sync/win_error.h"

namespace cl {
namespace {

// Resetting the handle matters as much as closing it: a null token marks the record as idle, and a
// stale one would be closed again by the next end.
void close_token(user_impersonation& r)
{
    win::close_handle(r.token);
    r.token = nullptr;
}

std::array<uint8_t, 32> digest_of(user_impersonation& r, const std::u16string& password)
{
    // The random key is made once per record and then kept, since a new one would make the stored
    // digest incomparable. Two records therefore give different digests for the same password.
    if (!r.keyed) {
        randombytes_buf(r.digest_key.data(), r.digest_key.size());
        r.keyed = true;
    }
    std::array<uint8_t, 32> d{};
    // The length is in bytes, two for each UTF-16 unit.
    crypto_generichash(d.data(), d.size(), reinterpret_cast<const uint8_t*>(password.data()), password.size() * 2,
                       r.digest_key.data(), r.digest_key.size());
    return d;
}

bool restricted_process_identity(user_impersonation& r)
{
    win::handle process = nullptr;
    win::sid_and_attributes disable{};
    uint32_t size = win::security_max_sid_size;
    // Duplicating is needed to derive the restricted token, and the new handle carries the same
    // rights, so adjust-default is asked for here to let its default access list be changed below.
    bool ok = win::open_process_token(nullptr, win::token_adjust_default | win::token_query | win::token_duplicate,
                                      &process) &&
              win::create_well_known_sid(win::well_known_sid_type::builtin_administrators, nullptr, &disable.group,
                                         &size) &&
              win::create_restricted_token(process, 0, 1, &disable, 0, nullptr, 0, nullptr, &r.token);
    if (ok) {
        token_dacl_allow_user(r.token);   // objects made meanwhile stay usable by the user
        ok = win::impersonate_logged_on_user(r.token);
    }
    if (process) win::close_handle(process);
    // The token may exist although impersonating with it failed; closing it leaves the record
    // idle, as the caller expects after a failure.
    if (!ok && r.token) close_token(r);
    return ok;
}

}  // namespace

user_impersonation::~user_impersonation()
{
    user_impersonation_scope_end(*this);
}

bool user_impersonation_begin(user_impersonation& r, const std::u16string& user, const std::u16string& password,
                              uint32_t logon_type)
{
    // Must precede the random key and the digests. Only a negative result is a failure; 1 means
    // the library was already initialized.
    if (sodium_init() < 0) return false;
    if (r.token) {
        // The held user goes on only when the password is the one it logged
        // on with; any other password is checked by a new logon.
        const bool same_password = user.empty() || sodium_memcmp(digest_of(r, password).data(),
                                                                 r.password_digest.data(), 32) == 0;
        if (user == r.user && same_password) return true;
        // Ends the old impersonation before the logon overwrites its handle. If the new logon then
        // fails, the thread runs as itself and not as the previous user.
        user_impersonation_end(r);
    }
    if (!user.empty()) {
        if (!win::logon_user_w(user.c_str(), u".", password.c_str(), logon_type, win::logon32_provider_default,
                               &r.token)) {
            // Saved at once, because later calls such as the tracing may change the last error.
            const uint32_t error = win::get_last_error();
            r.token = nullptr;
            if (r.trace_level > 0) trace_format(&msg_tracer, "User login failure: %? (%?)\n", user, error);
            if (r.trace_level > 2) trace_format(&msg_tracer, "   user: [%?]\n", user);
            return false;
        }
        if (!win::impersonate_logged_on_user(r.token)) {
            if (r.trace_level > 0)
                trace_format(&msg_tracer, "User impersonation failure: %? (%?)\n", user, win::get_last_error());
            close_token(r);
            return false;
        }
        // Stored only after logon and impersonation both succeeded, so the digest always belongs
        // to the held user.
        r.password_digest = digest_of(r, password);
    } else if (!restricted_process_identity(r)) {
        return false;
    }
    r.user = user;
    if (r.trace_level > 1) trace_format(&msg_tracer, "Impersonating user [%?]\n", r.user);
    return true;
}

void user_impersonation_end(user_impersonation& r)
{
    // Makes ending an idle record harmless, so the destructor can follow an explicit end.
    if (!r.token) return;
    // Impersonation belongs to the calling thread, so this has to run on the thread that began it.
    win::revert_to_self();
    if (r.trace_level > 1) trace_format(&msg_tracer, "Reverting from user [%?]\n", r.user);
    close_token(r);
    r.user.clear();
    sodium_memzero(r.password_digest.data(), r.password_digest.size());
}

void user_impersonation_scope_end(user_impersonation& r)
{
    user_impersonation_end(r);
    r.user.clear();
    r.user.shrink_to_fit();
}

int32_t thread_impersonation_level()
{
    win::handle token = nullptr;
    // The true argument has access checked against the process and not the impersonated user, who
    // might lack the right to open the token.
    if (!win::open_thread_token(win::current_thread_pseudo_handle, win::token_query, true, &token))
        return impersonation_none;
    win::token_information info;
    const bool read = win::get_token_information(token, win::token_information_class::impersonation_level, info);
    win::close_handle(token);
    return read ? int32_t(info.impersonation_level) : impersonation_none;
}

}  // namespace cl
#endif
