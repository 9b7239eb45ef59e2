// trusted_publisher.cpp: adding and removing the publisher certificate, by
// the certificate store and by the registry keys behind it.
#include "installer/tasks/trusted_publisher.h"

#include "common/format/tformat.h"
#include "common/registry/winreg_key.h"
#include "common/trace/tracer.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/sync/win_error.h"

namespace setup {

namespace {

// Puts a certificate into the local machine's trusted-publisher store and takes it out again, by
// the store's own functions or by writing the registry key directly. A record carries the open
// store and the context of a certificate that this record added; a null context means there is
// nothing to remove. The store route goes open, add, remove, close, and when access is refused it
// creates missing keys and tries once more. If that does not help, the add returns false and the
// caller can use the registry functions, which work from a thumbprint and need no record.
constexpr char16_t certificates_key[] = u"Software\\Microsoft\\SystemCertificates\\TrustedPublisher\\Certificates\\";

// The add of the store: a new context in the record, or false with the
// last error.
bool add_encoded(tp_store& record, const uint8_t* certificate, uint32_t size)
{
    // The add-new mode refuses a certificate that is already present, so the record never gets a
    // context for one that somebody else put there.
    return win::cert_add_encoded_certificate_to_store(record.store, win::x509_asn_encoding, certificate, size,
                                                      win::cert_store_add_new, &record.certificate);
}

void status(const char* line) { cl::trace_write(&cl::msg_tracer, line); }

}  // namespace

std::u16string tp_certificate_key(std::u16string_view thumbprint)
{
    // The prefix ends with a backslash, so an empty thumbprint would name the parent of all
    // certificates; the registry functions therefore turn one down before they use this path.
    return certificates_key + std::u16string(thumbprint);
}

tp_store tp_open_store()
{
    tp_store record;
    record.store = win::cert_open_store(win::cert_store_prov_system_a, 0, 0, win::cert_system_store_local_machine,
                                        "TrustedPublisher");
    // The record is returned even when its store is null; add, remove and close each check for
    // that.
    if (!record.store) cl::trace_format(&cl::msg_tracer, "TP Status 0-%?\n", win::get_last_error());
    return record;
}

bool tp_add_certificate(tp_store& record, const uint8_t* certificate, uint32_t size)
{
    if (!certificate || !size || !record.store) return false;
    if (record.certificate) {
        if (!win::cert_delete_certificate_from_store(record.certificate))
            cl::trace_format(&cl::msg_tracer, "TP Status 2-%?\n", win::get_last_error());
        // Cleared after a failed deletion too: the Windows call frees the context in either case,
        // so the pointer must not be used again.
        record.certificate = nullptr;
    }
    if (add_encoded(record, certificate, size)) return true;
    // Fetched before the trace call, which could itself change the last error; the decision below
    // depends on this value.
    const uint32_t e = win::get_last_error();
    cl::trace_format(&cl::msg_tracer, "TP Status 1-%?\n", e);
    // Already there (or refused for another reason than access): the
    // installation goes on with the store as it is.
    if (e != win::e_accessdenied) return true;
    // False means that no key was missing or that one could not be created. In both cases a second
    // attempt would meet the same refusal.
    if (!tp_check_registry_keys()) return false;
    if (add_encoded(record, certificate, size)) return true;
    cl::trace_format(&cl::msg_tracer, "TP Status 1A-%?\n", win::get_last_error());
    return false;
}

bool tp_add_certificate_reg(std::u16string_view thumbprint, const uint8_t* properties, uint32_t size)
{
    status("TP Status BFA0\n");
    if (thumbprint.empty() || !properties || !size) return false;
    // The result is ignored because false also stands for keys that were all present; a real
    // obstacle shows up in the create call below.
    tp_check_registry_keys();
    win::hkey key = nullptr;
    uint32_t disposition = 0;
    const std::u16string path = tp_certificate_key(thumbprint);
    const win::lstatus created = win::reg_create_key_ex_w(win::hkey_local_machine, path.c_str(), 0, nullptr,
                                                          win::reg_option_non_volatile, win::key_write, nullptr, &key,
                                                          &disposition);
    if (created != 0) {
        cl::trace_format(&cl::msg_tracer, "TP Status BFA1-%?\n", int32_t(created));
        return false;
    }
    // The create call also succeeds on a key that exists, and only the disposition tells. Stopping
    // here keeps a certificate that was installed by other means.
    if (disposition == win::reg_opened_existing_key) {
        status("TP Status BFA2-OEX\n");
        win::reg_close_key(key);
        return false;
    }
    const win::lstatus set = win::reg_set_value_ex_w(key, u"Blob", 0, win::reg_binary, properties, size);
    // Closed before the result is looked at, so both outcomes release the handle.
    win::reg_close_key(key);
    if (set != 0) {
        cl::trace_format(&cl::msg_tracer, "TP Status BFA3-%?\n", int32_t(set));
        return false;
    }
    status("TP Status BFA4\n");
    return true;
}

bool tp_check_registry_keys()
{
    struct step {
        const char16_t* key;
        const char *missing, *failed;
    };
    // Parents come before children, so each missing key gets its own status line; creating the
    // deepest one first would bring its parents along silently.
    static const step steps[] = {
        {u"Software\\Microsoft\\SystemCertificates", "TP Status CC1\n", "TP Status CC2-%?\n"},
        {u"Software\\Microsoft\\SystemCertificates\\TrustedPublisher", "TP Status CC3\n", "TP Status CC4-%?\n"},
        {u"Software\\Microsoft\\SystemCertificates\\TrustedPublisher\\Certificates", "TP Status CC5\n",
         "TP Status CC6-%?\n"},
    };
    cl::winreg_key key;
    bool created = false;
    for (const step& s : steps) {
        // Asks for full access, so a key that exists but cannot be opened that way is handled as
        // missing, and the create call then decides.
        if (cl::winreg_open(key, s.key, win::hkey_local_machine, win::key_all_access)) continue;
        status(s.missing);
        if (!cl::winreg_create(key, s.key, win::hkey_local_machine, win::reg_option_non_volatile, win::key_all_access)) {
            cl::trace_format(&cl::msg_tracer, s.failed, uint32_t(key.status));
            // False even if an earlier key in the list was just created: with the chain
            // incomplete, a retry makes no sense.
            return false;
        }
        created = true;
    }
    cl::winreg_close(key);
    return created;
}

void tp_remove_certificate(tp_store& record)
{
    // No context means that this record added nothing, so a certificate that was there before
    // stays.
    if (!record.store || !record.certificate) return;
    if (!win::cert_delete_certificate_from_store(record.certificate))
        cl::trace_format(&cl::msg_tracer, "TP Status 2-%?\n", win::get_last_error());
    // The deletion has used up the context, so tp_close must find null here and not free it a
    // second time.
    record.certificate = nullptr;
}

bool tp_remove_certificate_reg(std::u16string_view thumbprint)
{
    if (thumbprint.empty()) return false;
    const std::u16string path = tp_certificate_key(thumbprint);
    win::hkey key = nullptr;
    const win::lstatus opened = win::reg_open_key_ex_w(win::hkey_local_machine, path.c_str(), 0, win::key_write, &key);
    if (opened != 0) {
        cl::trace_format(&cl::msg_tracer, "TP Status BFD1-%?", int32_t(opened));
        return false;
    }
    const win::lstatus value = win::reg_delete_value_w(key, u"Blob");
    // Only traced: the key is still deleted below, and that step alone decides the result.
    if (value != 0) cl::trace_format(&cl::msg_tracer, "TP Status BFD2-%?", int32_t(value));
    // Closed first, because Windows keeps a deleted key around until its last handle is closed.
    win::reg_close_key(key);
    const win::lstatus deleted = win::reg_delete_key_w(win::hkey_local_machine, path.c_str());
    if (deleted != 0) {
        cl::trace_format(&cl::msg_tracer, "TP Status BFD3-%?", int32_t(deleted));
        return false;
    }
    return true;
}

void tp_close(tp_store& record)
{
    if (!record.store) return;
    // Frees only the context in memory; the certificate stays in the store unless
    // tp_remove_certificate ran before.
    if (record.certificate) win::cert_free_certificate_context(record.certificate);
    win::cert_close_store(record.store, 0);
    record.certificate = nullptr;
    // With the store null, a second tp_close returns at once.
    record.store = nullptr;
}

}  // namespace setup
