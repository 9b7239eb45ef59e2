// action_log.cpp: appending records to the action log and the desktop link
// that records itself.
#include "demon/actionlog/action_log.h"

#include "common/format/tformat.h"
#include "demon/actionlog/shell_link_maker.h"
#include "platform/com/com.h"

namespace demon {

// Keeps records in the order they are added: add copies as many arguments as the kind takes, and
// create_desktop_link writes a link through shell_link_maker and then records its path. The table
// is indexed by kind, so 11 gives 4 and 14 is past its end and gives 0.
uint32_t action_kind_arguments(uint32_t kind)
{
    // No count may exceed 4, since add reads that many entries of given.
    static const uint8_t counts[] = {0, 1, 2, 1, 1, 1, 1, 1, 2, 2, 1, 4, 1, 3};
    return kind < sizeof counts ? counts[kind] : 0;
}

void action_log::add_record(uint32_t kind, const std::deque<std::u16string>& args)
{
    records.push_back({kind, args});
}

void action_log::add(uint32_t kind, std::u16string_view a1, std::u16string_view a2, std::u16string_view a3,
                     std::u16string_view a4)
{
    const std::u16string_view given[] = {a1, a2, a3, a4};
    std::deque<std::u16string> args;
    // Arguments the caller left out are stored as empty strings, which keeps the count fixed for
    // each kind.
    for (uint32_t i = 0; i < action_kind_arguments(kind); ++i) args.emplace_back(given[i]);
    add_record(kind, args);
}

bool action_log::create_desktop_link(std::u16string_view name, std::u16string_view target,
                                     std::u16string_view arguments, std::u16string_view working_dir,
                                     std::u16string_view description, std::u16string_view icon_file,
                                     int32_t icon_index)
{
    std::u16string link_path;
    bool ok;
    {
        com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);   // balanced by the maker's destruction
        shell_link_maker maker;
        ok = maker.create_on_desktop(name, target, arguments, working_dir, description, &link_path,
                                     icon_file.empty() ? nullptr : &icon_file, icon_index);
    }
    if (ok) {
        // Reached only after the save succeeded, so a recorded path names a link that was written.
        add(3, link_path);
        return true;
    }
    cl::trace_format(&cl::msg_tracer, "Creating desktop link %? to %? failed.\n", name, target);
    last_error = 0;
    last_error_message = u"Desktop link could not be created.";
    return false;
}

}  // namespace demon
