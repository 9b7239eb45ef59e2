// uevent_test.cpp: the kernel's device announcements read into the arrival
// or removal of a device interface, with the interface's path and class.
#include "platform/gui/uevent_source.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/gui/device_notify.h"

namespace {

// Feeds raw announcements to parse_uevent and compares the direction, path and class of the change
// that comes back. An announcement is a header such as "add@/x" followed by KEY=value fields
// separated by NULs. Rows with an empty expectation must give no change at all, whichever field is
// the reason. narrow() turns the UTF-16 path into bytes one unit at a time, which is enough for
// the ASCII paths here.
std::string narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

TEST(uevent, announcements_become_interface_changes_of_their_class)
{
    using namespace std::string_literals;
    const std::string usb_guid = "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    const std::string net_guid = "#{cac88484-7515-4c03-82e6-71a87abac361}";
    // The s suffix keeps the embedded NULs; a plain literal would end at the first one. The last
    // part of DEVPATH, 1-1.2, comes back in the middle of the interface's path.
    const std::string usb_device = "DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.2\0SUBSYSTEM=usb\0"s;
    struct row {
        const char* what;
        std::string bytes;
        std::string expected;   // "+path" arrival, "-path" removal, "" none
        // Null where no change is expected, so it may be read only after that case is dealt with.
        const uint8_t* guid;
    };
    // Vendor and product are padded to four upper-case digits: 46d/c52b/1201 gives
    // VID_046D&PID_C52B, and 1d6b/2/606 gives PID_0002. The release must be present but does not
    // appear in the path.
    const row rows[] = {
        {"usb device added", "add@/x\0ACTION=add\0"s + usb_device + "DEVTYPE=usb_device\0PRODUCT=46d/c52b/1201\0"s,
         "+\\\\?\\USB#VID_046D&PID_C52B#1-1.2" + usb_guid, gui::guid_devinterface_usb_device},
        {"usb device removed", "remove@/x\0ACTION=remove\0"s + usb_device + "DEVTYPE=usb_device\0PRODUCT=1d6b/2/606\0"s,
         "-\\\\?\\USB#VID_1D6B&PID_0002#1-1.2" + usb_guid, gui::guid_devinterface_usb_device},
        {"a last field without its NUL", "add@/x\0ACTION=add\0"s + usb_device + "PRODUCT=46d/c52b/1\0DEVTYPE=usb_device"s,
         "+\\\\?\\USB#VID_046D&PID_C52B#1-1.2" + usb_guid, gui::guid_devinterface_usb_device},
        {"net interface added", "add@/devices/virtual/net/q1\0ACTION=add\0SUBSYSTEM=net\0INTERFACE=q1\0IFINDEX=2\0"s,
         "+\\\\?\\NET#q1" + net_guid, gui::guid_devinterface_net},
        {"net interface removed", "remove@/d\0ACTION=remove\0SUBSYSTEM=net\0INTERFACE=wlan0\0"s,
         "-\\\\?\\NET#wlan0" + net_guid, gui::guid_devinterface_net},
        {"a usb interface, not a device", "add@/x\0ACTION=add\0"s + usb_device + "DEVTYPE=usb_interface\0PRODUCT=46d/c52b/1\0"s, "", nullptr},
        {"bound, not added", "bind@/x\0ACTION=bind\0"s + usb_device + "DEVTYPE=usb_device\0PRODUCT=46d/c52b/1\0"s, "", nullptr},
        {"changed", "change@/d\0ACTION=change\0SUBSYSTEM=net\0INTERFACE=q1\0"s, "", nullptr},
        {"another subsystem", "add@/d\0ACTION=add\0SUBSYSTEM=queues\0"s, "", nullptr},
        {"a vendor of five digits", "add@/x\0ACTION=add\0"s + usb_device + "DEVTYPE=usb_device\0PRODUCT=1046d/c52b/1\0"s, "", nullptr},
        {"a vendor that is not hexadecimal", "add@/x\0ACTION=add\0"s + usb_device + "DEVTYPE=usb_device\0PRODUCT=4g/c52b/1\0"s, "", nullptr},
        {"a product without release", "add@/x\0ACTION=add\0"s + usb_device + "DEVTYPE=usb_device\0PRODUCT=46d/c52b\0"s, "", nullptr},
        {"an interface name with a separator", "add@/d\0ACTION=add\0SUBSYSTEM=net\0INTERFACE=a#b\0"s, "", nullptr},
        {"an interface without name", "add@/d\0ACTION=add\0SUBSYSTEM=net\0INTERFACE=\0"s, "", nullptr},
        {"a usb device path ending in '/'", "add@/x\0ACTION=add\0DEVPATH=/devices/usb1/\0SUBSYSTEM=usb\0DEVTYPE=usb_device\0PRODUCT=1/2/3\0"s, "", nullptr},
        {"no header", "ACTION=add\0SUBSYSTEM=net\0INTERFACE=q1\0"s, "", nullptr},
        {"udev's own format", "libudev\0\xfe\xed\xca\xfe"s + "ACTION=add\0SUBSYSTEM=net\0INTERFACE=q1\0"s, "", nullptr},
        {"empty", ""s, "", nullptr},
    };
    for (const row& r : rows) {
        // The length is passed because the bytes contain NULs, and because one row ends without a
        // NUL, where only the length bounds the last field.
        const auto change = gui::detail::parse_uevent(reinterpret_cast<const uint8_t*>(r.bytes.data()), r.bytes.size());
        if (r.expected.empty()) {
            EXPECT_FALSE(change.has_value()) << r.what << ": " << (change ? narrow(change->name) : "");
            // Skips the checks below, which would read an absent change and a null guid.
            continue;
        }
        ASSERT_TRUE(change.has_value()) << r.what;
        // The sign put before the name lets one comparison cover both direction and path.
        EXPECT_EQ((change->arrival ? "+" : "-") + narrow(change->name), r.expected) << r.what;
        EXPECT_EQ(std::memcmp(change->class_guid, r.guid, 16), 0) << r.what;
    }
}

}  // namespace
