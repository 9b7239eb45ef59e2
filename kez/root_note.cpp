// root_note.cpp: the machine root kez looked in, told on standard error when
// no driver answers there.
#include "kez/root_note.h"

#include <cstdlib>
#include <system_error>

#include "platform/machine/root.h"

namespace kez {

bool root_holds_machine(const std::filesystem::path& root)
{
    std::error_code ec;
    const std::filesystem::file_status s = std::filesystem::status(root / "registry.db", ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return true;
    return std::filesystem::is_regular_file(s);
}

std::string root_note(const std::filesystem::path& root)
{
    std::error_code ec;
    std::filesystem::path shown = std::filesystem::absolute(root, ec);
    if (ec)
        shown = root;
    std::string note = "kez: looked in the machine root " + shown.string() + " (" + machine::root_origin(root) + ")";
    if (!root_holds_machine(root))
        note += ", which holds no machine";
    note += "\nkez: scripts/run must have run with the same KORVALUNE_ROOT, and nthost must still run there\n";
    return note;
}

}  // namespace kez
