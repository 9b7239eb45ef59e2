// shell_test.cpp: the shell stand-in: special folders and their allocator,
// deletion of trees, and link files that an independent reader accepts.
#include "platform/shell/shell_folders.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/machine/root.h"
#include "platform/machine/test_root.h"
#include "platform/shell/shell_file_operation.h"
#include "platform/shell/shell_link.h"
#include "platform/shell/tests/lnk_reader.h"
#include "platform/win32/file/file.h"

namespace {

// Drives the shell calls through Windows paths and checks the outcome through host paths, so a
// mistake in the shell code is not hidden by reading back through it. The fixture gives each test
// its own machine root, whose "c" directory stands for drive C:. Link tests start COM, load the
// shell classes by asking for the allocator, build a link through its interfaces, save it as
// C:\p.lnk and then parse the bytes on the host side. Interfaces are released before COM is shut
// down.
struct shell_fixture : ::testing::Test {
    machine::test_root root;
    // Takes a path relative to drive C: with forward slashes: host("a/b") is where C:\a\b lies on
    // the host.
    std::filesystem::path host(const std::string& name) { return root.path() / "c" / name; }
};

TEST_F(shell_fixture, special_folders_exist_and_free_through_the_allocator)
{
    shell::imalloc* allocator = nullptr;
    ASSERT_EQ(shell::sh_get_malloc(&allocator), com::s_ok);
    struct row {
        int csidl;
        std::u16string path;
    };
    const row rows[] = {
        {shell::csidl_desktopdirectory, u"C:\\Users\\" + machine::user_name() + u"\\Desktop"},
        {shell::csidl_common_programs, u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
    };
    for (const row& r : rows) {
        shell::item_id_list* list = nullptr;
        ASSERT_EQ(shell::sh_get_special_folder_location(nullptr, r.csidl, &list), com::s_ok);
        char16_t path[win::max_path] = {};
        EXPECT_TRUE(shell::sh_get_path_from_id_list_w(list, path));
        EXPECT_EQ(std::u16string(path), r.path);
        const uint32_t a = win::get_file_attributes_w(path);
        // The invalid value has to be ruled out first: in Win32 it has all bits set, so the
        // directory bit alone would also pass for a missing path.
        EXPECT_TRUE(a != win::invalid_file_attributes && (a & win::file_attribute_directory));
        allocator->free(list);
    }
    shell::item_id_list* none = nullptr;
    // A refused folder number must also leave the out pointer null, so the caller has nothing to
    // free.
    EXPECT_EQ(shell::sh_get_special_folder_location(nullptr, 0x2A, &none), com::e_invalidarg);
    EXPECT_EQ(none, nullptr);
    allocator->release();
}

TEST_F(shell_fixture, delete_operation_removes_every_listed_tree)
{
    std::filesystem::create_directories(host("a/b/c"));
    std::ofstream(host("a/b/c/f.txt")) << "x";
    std::ofstream(host("g.txt")) << "y";
    // The read-only attribute makes the deletion prove that it removes protected files too.
    win::set_file_attributes_w(u"C:\\g.txt", win::file_attribute_readonly);
    // Paths are separated by one zero and the list ends with two: the written \0 after g.txt plus
    // the literal's own terminator. The first \0 stops before "C" because that is not an octal
    // digit.
    const char16_t list[] = u"C:\\a\0C:\\g.txt\0";
    shell::shfileopstruct_w op;
    op.func = shell::fo_delete;
    op.from = list;
    op.flags = 0x614;
    EXPECT_EQ(shell::sh_file_operation_w(&op), 0);
    EXPECT_FALSE(std::filesystem::exists(host("a")));
    EXPECT_FALSE(std::filesystem::exists(host("g.txt")));
    EXPECT_EQ(shell::sh_file_operation_w(&op), 2);   // nothing left to delete
    op.func = 1;
    EXPECT_NE(shell::sh_file_operation_w(&op), 0);
}

TEST_F(shell_fixture, links_read_back_with_every_field)
{
    com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
    shell::imalloc* allocator = nullptr;
    shell::sh_get_malloc(&allocator);   // loads the shell and its classes
    allocator->release();
    std::ofstream(host("prog.exe")) << "MZ";
    struct row {
        std::u16string description, arguments, working_dir, icon;
        int icon_index;
    };
    // The first row has a space and quotes in its arguments, which must survive unchanged. The
    // second leaves everything empty; its working directory and icon are never set, so the reader
    // must find those two fields absent.
    const row rows[] = {
        {u"Status window", u"-show \"x y\"", u"C:\\Program Files\\K", u"C:\\prog.exe", 3},
        {u"", u"", u"", u"", 0},
    };
    for (const row& r : rows) {
        shell::ishell_link_w* link = nullptr;
        ASSERT_EQ(com::co_create_instance(shell::clsid_shell_link, nullptr, com::clsctx_inproc_server,
                                          shell::iid_ishell_link_w, reinterpret_cast<void**>(&link)),
                  com::s_ok);
        EXPECT_EQ(link->set_description(r.description.c_str()), com::s_ok);
        EXPECT_EQ(link->set_arguments(r.arguments.c_str()), com::s_ok);
        EXPECT_EQ(link->set_path(u"C:\\prog.exe"), com::s_ok);
        if (!r.working_dir.empty()) EXPECT_EQ(link->set_working_directory(r.working_dir.c_str()), com::s_ok);
        if (!r.icon.empty()) EXPECT_EQ(link->set_icon_location(r.icon.c_str(), r.icon_index), com::s_ok);
        // A description of 300 characters is refused, and the comparison after saving shows that
        // the earlier text was kept.
        EXPECT_EQ(link->set_description(std::u16string(300, u'd').c_str()), com::e_invalidarg);
        shell::ipersist_file* file = nullptr;
        ASSERT_EQ(link->query_interface(shell::iid_ipersist_file, reinterpret_cast<void**>(&file)), com::s_ok);
        // Both rows save to the same name, so the second pass also shows that nothing of the first
        // link remains in the file.
        EXPECT_EQ(file->save(u"C:\\p.lnk", true), com::s_ok);
        file->release();
        link->release();

        auto read = read_lnk(host("p.lnk"));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->local_path, "C:\\prog.exe");
        // Copying each char16_t into a char is exact here because the rows hold only ASCII.
        EXPECT_EQ(read->description, std::string(r.description.begin(), r.description.end()));
        EXPECT_EQ(read->arguments, std::string(r.arguments.begin(), r.arguments.end()));
        EXPECT_EQ(read->has_working_directory, !r.working_dir.empty());
        EXPECT_EQ(read->working_directory, std::string(r.working_dir.begin(), r.working_dir.end()));
        EXPECT_EQ(read->has_icon_location, !r.icon.empty());
        EXPECT_EQ(read->icon_location, std::string(r.icon.begin(), r.icon.end()));
        EXPECT_EQ(read->icon_index, uint32_t(r.icon_index));
    }
    com::co_uninitialize();
}

TEST_F(shell_fixture, link_properties_are_committed_saved_and_read_back)
{
    com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
    shell::imalloc* allocator = nullptr;
    shell::sh_get_malloc(&allocator);
    allocator->release();
    std::ofstream(host("prog.exe")) << "MZ";
    shell::ishell_link_w* link = nullptr;
    ASSERT_EQ(com::co_create_instance(shell::clsid_shell_link, nullptr, com::clsctx_inproc_server,
                                      shell::iid_ishell_link_w, reinterpret_cast<void**>(&link)),
              com::s_ok);
    EXPECT_EQ(link->set_path(u"C:\\prog.exe"), com::s_ok);
    shell::iproperty_store* store = nullptr;
    // The store and the file interface belong to the same link object, so what is committed
    // through one is written by the other. Each query adds a reference that needs its own release.
    ASSERT_EQ(link->query_interface(shell::iid_iproperty_store, reinterpret_cast<void**>(&store)), com::s_ok);
    shell::ipersist_file* file = nullptr;
    ASSERT_EQ(link->query_interface(shell::iid_ipersist_file, reinterpret_cast<void**>(&file)), com::s_ok);
    const com::guid activator = {0xFD848478, 0x65F5, 0x4F01, {0xAC, 0xD9, 0x69, 0x19, 0x5E, 0xC3, 0x63, 0x1F}};
    shell::prop_variant id{shell::vt_lpwstr, u"tumo.app", {}}, clsid{shell::vt_clsid, u"", activator};
    // This value is set only to be replaced by the next call; the expected list below holds a
    // single entry for the key.
    EXPECT_EQ(store->set_value(shell::pkey_app_user_model_id, {shell::vt_lpwstr, u"first", {}}), com::s_ok);
    EXPECT_EQ(store->set_value(shell::pkey_app_user_model_id, id), com::s_ok);
    EXPECT_EQ(store->set_value(shell::pkey_app_user_model_toast_activator_clsid, clsid), com::s_ok);
    // Neither this key nor its type matches the ones set above; the refused call must add nothing
    // to the list.
    EXPECT_EQ(store->set_value({{1, 2, 3, {}}, 4}, {7, u"", {}}), com::e_invalidarg);
    // Not committed yet: the file has no properties.
    ASSERT_EQ(file->save(u"C:\\p.lnk", true), com::s_ok);
    std::ifstream in(host("p.lnk"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<shell::link_property> props;
    // A link without properties is still a successful read, with an empty list, rather than a
    // failure.
    ASSERT_TRUE(shell::read_link_properties(bytes, props));
    EXPECT_TRUE(props.empty());
    EXPECT_EQ(store->commit(), com::s_ok);
    ASSERT_EQ(file->save(u"C:\\p.lnk", true), com::s_ok);
    in = std::ifstream(host("p.lnk"), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_TRUE(shell::read_link_properties(bytes, props));
    const std::vector<shell::link_property> expected = {{shell::pkey_app_user_model_id, id},
                                                        {shell::pkey_app_user_model_toast_activator_clsid, clsid}};
    // The comparison covers number and order as well as values: the application id, then the
    // activator, and no trace of "first".
    EXPECT_EQ(props, expected);
    // The independent reader must still accept the file and find its target once property data has
    // been added.
    auto read = read_lnk(host("p.lnk"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->local_path, "C:\\prog.exe");
    // Cut or damaged files are refused or read in part, never past their end.
    for (size_t n = 0; n < bytes.size(); ++n) {
        // Pass n tries the first n bytes alone, from an empty file up to one byte short, and then
        // the whole file with byte n inverted. The results are ignored, since some damage may
        // still leave a readable file; the calls only have to return.
        std::vector<shell::link_property> part;
        shell::read_link_properties(std::string_view(bytes).substr(0, n), part);
        std::string damaged = bytes;
        // Inverting all eight bits guarantees a changed byte, for example 0x4C becomes 0xB3.
        damaged[n] = char(~damaged[n]);
        shell::read_link_properties(damaged, part);
    }
    // Losing just the last byte must already make the read fail.
    EXPECT_FALSE(shell::read_link_properties(std::string_view(bytes).substr(0, bytes.size() - 1), props));
    file->release();
    store->release();
    link->release();
    com::co_uninitialize();
}

}  // namespace
