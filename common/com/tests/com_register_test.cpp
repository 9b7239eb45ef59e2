// com_register_test.cpp: the HKEY_CLASSES_ROOT layout that registering a COM
// server writes, read back from the registry, and what removing it leaves.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/com/com_register.h"
#include "common/registry/winreg_key.h"
#include "common/text/convert.h"
#include "platform/machine/test_root.h"
#include "platform/win32/file/file.h"
#include "platform/win32/registry/registry.h"

namespace {

// The class id in two forms that must agree: the registration calls take this struct, while the
// expected rows and registry paths are built from the text in c. The tests share one pattern:
// register or unregister, read the keys back as a set of text rows through classes_root, and
// compare that set as a whole, so a surplus row fails a test just as a lacking one does.
const com::guid config_class = {0xA56B357E, 0x7D66, 0x474A, {0x8C, 0xA1, 0xC9, 0x09, 0x10, 0x9C, 0x88, 0xAF}};
constexpr const char* c = "{A56B357E-7D66-474A-8CA1-C909109C88AF}";

// Rows are held as UTF-8 while registry calls take UTF-16; n goes one way and w the other.
std::string n(const std::u16string& s) { return cl::to_multibyte(cl::cp_utf8, s); }
std::u16string w(const std::string& s) { return cl::to_wide(cl::cp_utf8, s); }

// Every key below the path as "path" and every value as "path|name=data"
// ("@" for the default value), names as the registry keeps them.
void dump(win::hkey root, const std::u16string& path, std::set<std::string>& out)
{
    win::hkey key = nullptr;
    // A key that can't be opened adds no row at all, so an absent tree reads as an empty set. The
    // recursion passes the full path from the root, not an open handle, because that path is also
    // the text of the row.
    if (win::reg_open_key_ex_w(root, path.c_str(), 0, win::key_read, &key) != 0) return;
    out.insert(n(path));
    for (uint32_t i = 0;; ++i) {
        char16_t name[256];
        // Both lengths are in-out arguments: they go in as the room in the buffers and come back
        // as what was stored, so they are set anew on each pass. Any non-zero result ends the
        // loop, so a name must fit 256 characters and its data 1024 bytes to be listed.
        uint32_t name_length = 256, type = 0, size = 1024;
        uint8_t data[1024];
        if (win::reg_enum_value_w(key, i, name, &name_length, nullptr, &type, data, &size) != 0) break;
        // The size is in bytes and counts the terminator if one was stored. "D" arrives as 4
        // bytes, becomes 2 characters and loses the trailing null, leaving one.
        std::u16string text(reinterpret_cast<const char16_t*>(data), size / 2);
        if (!text.empty() && text.back() == u'\0') text.pop_back();
        const std::u16string shown = name_length ? std::u16string(name, name_length) : u"@";
        // The type is part of the row, so a value with the right text but another registry type
        // still differs from the expected row.
        out.insert(n(path) + "|" + n(shown) + "=" + n(text) + (type == win::reg_sz ? "" : " (not REG_SZ)"));
    }
    // The names are collected first and the handle closed before descending, so only one key is
    // open at a time however deep the tree is.
    std::vector<std::u16string> subs;
    for (uint32_t i = 0;; ++i) {
        char16_t name[256];
        uint32_t length = 256;
        if (win::reg_enum_key_ex_w(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != 0) break;
        subs.emplace_back(name, length);
    }
    win::reg_close_key(key);
    for (const auto& s : subs)
        dump(root, path + u"\\" + s, out);
}

std::set<std::string> classes_root()
{
    // Only these three trees are looked at; a key written elsewhere below HKEY_CLASSES_ROOT would
    // go unseen. The set sorts the rows, so the order in which keys were written plays no part in
    // a comparison.
    std::set<std::string> out;
    dump(win::hkey_classes_root, u"CLSID", out);
    dump(win::hkey_classes_root, u"Korvalune.Config", out);
    dump(win::hkey_classes_root, u"Korvalune.Config.1", out);
    return out;
}

std::set<std::string> with_class(std::set<std::string> rows)
{
    std::set<std::string> out;
    for (std::string r : rows) {
        // "C}" stands for the braced class id in the expected rows, so "CLSID\C}|@=D" becomes the
        // full path with the id in place. The search restarts from the front after each
        // replacement and ends only because the id itself, closing in "AF}", holds no "C}". An id
        // whose last digit is C would loop forever.
        for (size_t p; (p = r.find("C}")) != std::string::npos;)
            r.replace(p, 2, c);
        out.insert(r);
    }
    return out;
}

// True when Users (S-1-5-32-545) has an inherited generic-read entry on the key.
bool users_may_read(const std::u16string& path)
{
    cl::winreg_key key;
    if (!cl::winreg_open(key, path.c_str(), win::hkey_classes_root, win::key_read)) return false;
    // The list points into the descriptor that the call allocates, so the entries are read before
    // sd is freed, and only sd is freed.
    win::acl* dacl = nullptr;
    win::security_descriptor* sd = nullptr;
    if (win::get_security_info(key.hkey, win::se_object_type::registry_key, win::dacl_security_information, nullptr,
                               nullptr, &dacl, nullptr, &sd) != 0)
        return false;
    bool found = false;
    for (const win::ace& e : dacl->entries)
        found |= win::sid_to_string(e.trustee) == u"S-1-5-32-545" && e.mask == win::generic_read &&
                 e.type == win::access_allowed_ace_type &&
                 e.flags == (win::object_inherit_ace | win::container_inherit_ace);
    win::local_free(sd);
    return found;
}

TEST(com_register, a_local_server_with_prog_id_writes_the_whole_layout_once)
{
    machine::test_root root;
    const std::u16string exe = u"C:\\Program Files\\Korvalune\\korvalune.exe";
    const std::set<std::string> expected = with_class({
        "CLSID",
        "CLSID\\C}",
        "CLSID\\C}|@=Korvalune Config Interface",
        "CLSID\\C}\\LocalServer32",
        // A command line: quoted, as its path holds a blank.
        "CLSID\\C}\\LocalServer32|@=\"C:\\Program Files\\Korvalune\\korvalune.exe\"",
        "CLSID\\C}\\InprocHandler",
        "CLSID\\C}\\InprocHandler|@=ole32.dll",
        "CLSID\\C}\\ProgID",
        "CLSID\\C}\\ProgID|@=Korvalune.Config",
        "CLSID\\C}\\VersionIndependantProgID",
        "CLSID\\C}\\VersionIndependantProgID|@=Korvalune.Config",
        "CLSID\\C}\\Programmable",
        "CLSID\\C}\\Programmable|@=",
        "Korvalune.Config",
        "Korvalune.Config|@=Korvalune.Config",
        "Korvalune.Config\\CurVer",
        "Korvalune.Config\\CurVer|@=Korvalune.Config.1",
        "Korvalune.Config\\CLSID",
        "Korvalune.Config\\CLSID|@=C}",
        "Korvalune.Config.1",
        "Korvalune.Config.1|@=Korvalune.Config",
        "Korvalune.Config.1\\CLSID",
        "Korvalune.Config.1\\CLSID|@=C}",
    });
    cl::com_register_server(exe, config_class, u"Korvalune.Config", u"Korvalune Config Interface");
    EXPECT_EQ(classes_root(), expected);
    // The same call again must change nothing: no row is added, lost or altered by registering
    // over an existing registration.
    cl::com_register_server(exe, config_class, u"Korvalune.Config", u"Korvalune Config Interface");
    EXPECT_EQ(classes_root(), expected);
    for (const char* key : {"Korvalune.Config", "Korvalune.Config.1"})
        EXPECT_TRUE(users_may_read(w(key))) << key;
    // The entry is explicit on the class key and on both ProgID keys, and reaches their sub-keys
    // by inheritance.
    EXPECT_TRUE(users_may_read(w("CLSID\\") + w(c)));
    EXPECT_FALSE(users_may_read(w("CLSID\\") + w(c) + u"\\LocalServer32"));   // inherited, not explicit
}

TEST(com_register, the_extension_chooses_the_server_kind)
{
    struct row {
        std::u16string path;
        bool in_process;
    };
    // Only the extension of the last path component decides. "C:\x.dll\server" has its dot in a
    // directory name and so counts as a local server, as does a path with no extension.
    const row rows[] = {{u"C:\\x\\velkond.DLL", true}, {u"C:\\x\\a.dll", true}, {u"C:\\x\\korvalune", false},
                        {u"C:\\x.dll\\server", false}, {u"C:\\x\\a.exe", false}};
    for (const row& r : rows) {
        // A new root for each row: the sets below are exact, so a key left by the previous row,
        // such as InprocHandler, would fail the next one.
        machine::test_root root;
        // A server of the other kind was registered before.
        cl::com_register_server(r.in_process ? u"C:\\old.exe" : u"C:\\old.dll", config_class, u"", u"D");
        cl::com_register_server(r.path, config_class, u"", u"D");
        const std::set<std::string> rows_now = classes_root();
        const std::string k = std::string("CLSID\\") + c;
        // The path is expected without quotes, unlike in the test above, because no path in these
        // rows holds a blank.
        const std::string p = n(r.path);
        if (r.in_process) {
            // LocalServer32 goes; the handler key of the local registration
            // is not the in-process server's to remove.
            EXPECT_EQ(rows_now, (std::set<std::string>{"CLSID", k, k + "|@=D", k + "\\InProcServer32",
                                                      k + "\\InProcServer32|@=" + p,
                                                      k + "\\InProcServer32|ThreadingModel=Both",
                                                      k + "\\InprocHandler", k + "\\InprocHandler|@=ole32.dll"}))
                << p;
        } else {
            // InProcServer32 and InprocServer32 are one key: it goes.
            EXPECT_EQ(rows_now, (std::set<std::string>{"CLSID", k, k + "|@=D", k + "\\LocalServer32",
                                                      k + "\\LocalServer32|@=" + p, k + "\\InprocHandler",
                                                      k + "\\InprocHandler|@=ole32.dll"}))
                << p;
        }
    }
}

TEST(com_register, removal_takes_only_what_registration_wrote)
{
    machine::test_root root;
    // Removal must cope with keys that do not exist and must not create any while looking for
    // them.
    cl::com_unregister_server(config_class, u"Korvalune.Config");   // never registered: nothing happens
    EXPECT_EQ(classes_root(), std::set<std::string>{});
    cl::com_register_server(u"C:\\k\\korvalune.exe", config_class, u"Korvalune.Config", u"D");
    // Registration writes no TypeLib key, so the test adds one by hand. It has to go too, or the
    // class key would still have a sub-key and stay.
    cl::winreg_write_string(win::hkey_classes_root, (w("CLSID\\") + w(c) + u"\\TypeLib").c_str(), nullptr, u"{x}");
    // A neighbouring class: CLSID is shared by all servers and must survive with the other class
    // untouched.
    cl::winreg_write_string(win::hkey_classes_root, u"CLSID\\{OTHER}", nullptr, u"other");
    // A foreign sub-key keeps its parent alive. Korvalune.Config therefore stays with its default
    // value, while its own CurVer and CLSID sub-keys go; Korvalune.Config.1 has nothing foreign
    // below it and vanishes.
    cl::winreg_write_string(win::hkey_classes_root, u"Korvalune.Config\\Extra", nullptr, u"kept");
    cl::com_unregister_server(config_class, u"Korvalune.Config");
    EXPECT_EQ(classes_root(), (std::set<std::string>{"CLSID", "CLSID\\{OTHER}", "CLSID\\{OTHER}|@=other",
                                                    "Korvalune.Config", "Korvalune.Config|@=Korvalune.Config",
                                                    "Korvalune.Config\\Extra", "Korvalune.Config\\Extra|@=kept"}));
}

}  // namespace
