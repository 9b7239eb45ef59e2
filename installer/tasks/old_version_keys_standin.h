// old_version_keys_standin.h: stands in for the removal of the installed
// version's registry keys after an update's undo, until the update-files
// tasks are built; it removes nothing.
#pragma once

namespace setup {

// Deletes the version subkeys of the product key (here: none).
void delete_old_version_keys();

}  // namespace setup
