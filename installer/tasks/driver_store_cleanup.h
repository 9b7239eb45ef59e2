// driver_store_cleanup.h: removal of the product's old driver packages: the
// OEM catalogs of the system's catalog database that name every driver file,
// and the OEM INF files (with their .pnf twins) that name the maker and the
// product.
#pragma once

#include <string>
#include <vector>

namespace setup {

// Deletes every catalog that names all four driver files.
void cleanup_catroot();
// Deletes every "OEM*.CAT" of the catalog folder holding all the byte
// strings; a failed deletion is traced and the loop goes on.
void delete_oem_catalogs(const std::vector<std::string>& strings);
// cleanup_inf_files for "oem*.inf" with the former, then the present
// provider's word list, .pnf twins included.
void cleanup_inf_directory();
void cleanup_inf_files(std::u16string_view pattern, const std::vector<std::u16string>& words, bool with_pnf);

// The catalog folder, with a trailing backslash.
std::u16string catroot_dir();

}  // namespace setup
