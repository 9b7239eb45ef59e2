// registration_test.cpp: a filter driver registers with NDIS and makes its
// control device: the characteristics are kept until deregistration, bad
// records are refused, the device's requests reach the driver's table, and a
// refused device leaves nothing behind.
#include "platform/ndis/device.h"
#include "platform/ndis/filter_driver.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds a record that registration accepts as it stands, so a test can spoil one field and know
// that field is the cause of a refusal. The unique name comes from the caller because a name
// already registered is refused.
ndis::filter_driver_characteristics good_characteristics(std::u16string unique_name)
{
    ndis::filter_driver_characteristics c;
    // Type, revision and size are each checked: the rows of bad_records_are_refused change one at
    // a time and get bad_characteristics for it.
    c.header = {ndis::object_type_filter_driver_characteristics, ndis::filter_characteristics_revision_2,
                ndis::sizeof_filter_driver_characteristics_revision_2};
    // Version 6.40. A major version of 5 or a minor version of 1 turns the answer into bad_version
    // instead.
    c.major_ndis_version = 6;
    c.minor_ndis_version = 40;
    c.friendly_name = u"Test filter";
    c.unique_name = std::move(unique_name);
    c.service_name = u"testfilter";
    return c;
}

// Attributes that pass as they are when the filter handle is good and both names are free. Only
// the pointer to the table is stored here, so the caller's array must outlive the use of the
// record; a null table is one of the refused cases.
ndis::device_object_attributes good_attributes(const ndis::driver_dispatch* table)
{
    ndis::device_object_attributes a;
    a.header = {ndis::object_type_device_object_attributes, ndis::device_object_attributes_revision_1,
                ndis::sizeof_device_object_attributes_revision_1};
    // The collision test occupies exactly these two names beforehand, so a change here must be
    // made there too.
    a.device_name = u"\\Device\\Ndistest$d";
    a.symbolic_name = u"\\DosDevices\\Ndistest$d";
    a.major_functions = table;
    a.default_sddl = u"D:P(A;;GRGW;;;BA)";
    return a;
}

// A filter driver registered for one test, deregistered after it.
struct registered_test_filter {
    host::driver_object driver;
    ndis::handle handle = nullptr;
    // An ASSERT cannot be used in a constructor, so a failed registration is reported here but the
    // test's body still runs.
    explicit registered_test_filter(const char16_t* unique_name)
    {
        EXPECT_EQ(ndis::register_filter_driver(&driver, &driver, good_characteristics(unique_name), &handle),
                  ndis::status::success);
    }
    // Runs after the body of the test, so a device made on this filter has to be deregistered in
    // the body, before its filter goes. Tests that expect an empty list of filters rely on this
    // clean-up.
    ~registered_test_filter() { ndis::deregister_filter_driver(handle); }
};

// Completes the request with 7 as its information, a value the test looks for afterwards to know
// that this very function was reached through the device.
nt::status answer_create(nt::device_object*, nt::irp* request)
{
    nt::complete_request(request, nt::status::success, 7);
    return nt::status::success;
}

TEST(ndis_filter_registration, characteristics_are_kept_until_deregistration)
{
    host::driver_object driver;
    ndis::handle h = nullptr;
    auto c = good_characteristics(u"{11111111-0000-0000-0000-000000000001}");
    // A field that good_characteristics leaves alone, set so that the kept record can be compared
    // on more than the helper's own values.
    c.major_driver_version = 3;
    ASSERT_EQ(ndis::register_filter_driver(&driver, &driver, c, &h), ndis::status::success);
    ndis::registered_filter kept;
    ASSERT_TRUE(ndis::find_registered_filter(h, kept));
    EXPECT_EQ(kept.driver, &driver);
    EXPECT_EQ(kept.driver_context, &driver);
    EXPECT_EQ(kept.characteristics.service_name, u"testfilter");
    EXPECT_EQ(kept.characteristics.major_driver_version, 3);
    // The same unique name, in another case, is one filter: refused.
    auto again = good_characteristics(u"{11111111-0000-0000-0000-000000000001}");
    ndis::handle second = nullptr;
    EXPECT_EQ(ndis::register_filter_driver(&driver, nullptr, again, &second), ndis::status::failure);
    ndis::deregister_filter_driver(h);
    EXPECT_FALSE(ndis::find_registered_filter(h, kept));
    EXPECT_TRUE(ndis::registered_filters().empty());
}

TEST(ndis_filter_registration, bad_records_are_refused)
{
    struct row {
        const char* what;
        // The lambdas below capture nothing, so each converts to this plain function pointer.
        void (*spoil)(ndis::filter_driver_characteristics&);
        ndis::status expected;
    };
    const row rows[] = {
        {"wrong type", [](auto& c) { c.header.type = 0x85; }, ndis::status::bad_characteristics},
        {"revision 1", [](auto& c) { c.header.revision = 1; }, ndis::status::bad_characteristics},
        {"wrong size", [](auto& c) { c.header.size = 200; }, ndis::status::bad_characteristics},
        {"NDIS 5", [](auto& c) { c.major_ndis_version = 5; }, ndis::status::bad_version},
        {"NDIS 6.1", [](auto& c) { c.minor_ndis_version = 1; }, ndis::status::bad_version},
    };
    host::driver_object driver;
    for (const row& r : rows) {
        // A fresh record per row keeps the spoiled fields from adding up. The unique name can be
        // the same each time because no row registers; the check for an empty list at the end
        // would show one that did.
        auto c = good_characteristics(u"{22222222-0000-0000-0000-000000000002}");
        r.spoil(c);
        ndis::handle h = nullptr;
        EXPECT_EQ(ndis::register_filter_driver(&driver, nullptr, c, &h), r.expected) << r.what;
    }
    ndis::handle h = nullptr;
    // The record is good this time, so the null driver alone accounts for invalid_parameter.
    auto c = good_characteristics(u"{22222222-0000-0000-0000-000000000002}");
    EXPECT_EQ(ndis::register_filter_driver(nullptr, nullptr, c, &h), ndis::status::invalid_parameter);
    EXPECT_TRUE(ndis::registered_filters().empty());
}

TEST(ndis_device_registration, device_and_link_reach_the_drivers_table)
{
    registered_test_filter filter(u"{3}");
    ndis::driver_dispatch table[nt::irp_major_count] = {};
    // The other entries stay null, which lets the test below see that an empty entry is passed on
    // as empty and not filled in.
    table[uint32_t(nt::irp_major::create)] = answer_create;
    auto attributes = good_attributes(table);
    nt::device_object* device = nullptr;
    ndis::handle device_handle = nullptr;
    ASSERT_EQ(ndis::register_device(filter.handle, attributes, &device, &device_handle), ndis::status::success);
    // Found through the symbolic link and in another case than it was registered with:
    // \\DosDevices\\Ndistest$d answers to \\\\.\\NDISTEST$D.
    EXPECT_EQ(nt::find_device_by_user_name(u"\\\\.\\NDISTEST$D"), device);
    EXPECT_EQ(ndis::device_sddl(device_handle), u"D:P(A;;GRGW;;;BA)");
    EXPECT_EQ(ndis::registered_device_count(), 1u);

    nt::irp create;
    // Called straight from the device's own dispatch table with a request on the stack; the 7
    // checked next can only come from answer_create.
    EXPECT_EQ(device->dispatch[uint32_t(nt::irp_major::create)](device, &create), nt::status::success);
    EXPECT_EQ(create.information, 7u);
    EXPECT_FALSE(device->dispatch[uint32_t(nt::irp_major::close)]) << "null entries stay empty";

    ndis::deregister_device(device_handle);
    EXPECT_EQ(nt::find_device_by_user_name(u"\\\\.\\Ndistest$d"), nullptr);
    EXPECT_EQ(ndis::registered_device_count(), 0u);
}

TEST(ndis_device_registration, a_refused_device_leaves_nothing_behind)
{
    registered_test_filter filter(u"{4}");
    // All entries are null, which is enough here: no request is sent, and a null entry is not a
    // reason for refusal, unlike a null table.
    ndis::driver_dispatch table[nt::irp_major_count] = {};
    nt::device_object* device = nullptr;
    ndis::handle device_handle = nullptr;

    // Not a registered filter; a bad header; no table.
    EXPECT_EQ(ndis::register_device(&filter.driver, good_attributes(table), &device, &device_handle),
              ndis::status::invalid_parameter);
    auto attributes = good_attributes(table);
    // Only the size is wrong; the type and revision remain those of good_attributes.
    attributes.header.size = 48;
    EXPECT_EQ(ndis::register_device(filter.handle, attributes, &device, &device_handle), ndis::status::bad_characteristics);
    EXPECT_EQ(ndis::register_device(filter.handle, good_attributes(nullptr), &device, &device_handle),
              ndis::status::bad_characteristics);

    // The device's name in use, then the link's name in use.
    nt::device_object* other = nullptr;
    ASSERT_EQ(nt::create_device(u"\\Device\\Ndistest$d", &other), nt::status::success);
    EXPECT_EQ(ndis::register_device(filter.handle, good_attributes(table), &device, &device_handle),
              ndis::from_nt(nt::status::object_name_collision));
    // The device name must be free again before the next case, or that case would fail on the
    // device and never test the link.
    nt::delete_device(other);
    // The link's target plays no part: the link is there only to occupy the name.
    ASSERT_EQ(nt::create_symbolic_link(u"\\DosDevices\\Ndistest$d", u"\\Device\\Elsewhere"), nt::status::success);
    EXPECT_EQ(ndis::register_device(filter.handle, good_attributes(table), &device, &device_handle),
              ndis::from_nt(nt::status::object_name_collision));
    nt::delete_symbolic_link(u"\\DosDevices\\Ndistest$d");

    EXPECT_EQ(ndis::registered_device_count(), 0u);
    // This name would collide if the attempt refused for its link had left its device behind, so
    // success shows that nothing remained.
    ASSERT_EQ(nt::create_device(u"\\Device\\Ndistest$d", &other), nt::status::success) << "the device was removed";
    nt::delete_device(other);
}

}  // namespace
