// com_register.cpp: the class and ProgID keys of a COM server below
// HKEY_CLASSES_ROOT, each key with its default value; the Users group may
// read the ProgID keys and the class key.
#include "common/com/com_register.h"

#if !KORVALUNE_KERNEL

#include <string>

#include "common/registry/winreg_key.h"
#include "common/strutil/compare.h"
#include "common/strutil/edit.h"
#include "common/strutil/path.h"
#include "platform/win32/file/file.h"

namespace cl {

namespace {

// Creates the key with full access and writes one string value; a failure
// is skipped: the next step runs.
void write(const std::u16string& key, const char16_t* name, std::u16string_view text)
{
    winreg_write_string(win::hkey_classes_root, key.c_str(), name, text);
}

void users_may_read(const std::u16string& key)
{
    grant_users_key_access(key.c_str(), win::hkey_classes_root, win::generic_read, uint32_t(win::access_mode::set),
                           true);
}

void remove(const std::u16string& key) { winreg_delete_key(key.c_str(), win::hkey_classes_root); }

}  // namespace

void com_register_server(std::u16string_view module_path, const com::guid& class_id, std::u16string_view prog_id,
                         std::u16string_view description)
{
    const std::u16string c = com::guid_text(class_id);
    const std::u16string p(prog_id);
    const std::u16string p1 = p + u".1";
    if (!p.empty()) {
        write(p, nullptr, p);
        users_may_read(p);
        write(p + u"\\CurVer", nullptr, p1);
        write(p + u"\\CLSID", nullptr, c);
        write(p1, nullptr, p);
        users_may_read(p1);
        write(p1 + u"\\CLSID", nullptr, c);
    }
    const std::u16string class_key = u"CLSID\\" + c;
    write(class_key, nullptr, description);
    users_may_read(class_key);
    const std::u16string ext = path_ext(module_path);
    if (wcsnicmp_len(ext.data(), ext.size(), u"dll", 3) == 0) {
        write(class_key + u"\\InProcServer32", nullptr, module_path);
        write(class_key + u"\\InProcServer32", u"ThreadingModel", u"Both");
        remove(class_key + u"\\LocalServer32");
    } else {
        // The value is a command line: a path with a blank is quoted, or a
        // start of the server would try its first word ("C:\Program") as the
        // program.
        std::u16string command(module_path);
        quote_if_needed_w(command, u" ");
        write(class_key + u"\\LocalServer32", nullptr, command);
        remove(class_key + u"\\InprocServer32");
        write(class_key + u"\\InprocHandler", nullptr, u"ole32.dll");
    }
    remove(class_key + u"\\InprocServer");
    if (!p.empty()) {
        write(class_key + u"\\ProgID", nullptr, p);
        write(class_key + u"\\VersionIndependantProgID", nullptr, p);
        write(class_key + u"\\Programmable", nullptr, u"");
    }
}

void com_unregister_server(const com::guid& class_id, std::u16string_view prog_id)
{
    const std::u16string class_key = u"CLSID\\" + com::guid_text(class_id);
    for (const char16_t* sub : {u"LocalServer32", u"InprocServer32", u"InprocServer", u"InprocHandler", u"ProgID",
                                u"VersionIndependantProgID", u"Programmable", u"TypeLib"})
        remove(class_key + u"\\" + sub);
    remove(class_key);
    if (!prog_id.empty()) {
        const std::u16string p(prog_id);
        const std::u16string p1 = p + u".1";
        remove(p1 + u"\\CLSID");
        remove(p1);
        remove(p + u"\\CurVer");
        remove(p + u"\\CLSID");
        remove(p);
    }
}

}  // namespace cl

#endif  // !KORVALUNE_KERNEL
