// test_root.cpp: temporary machine roots for tests.
#include "platform/machine/test_root.h"

#include <cstdlib>
#include <string>

#include "platform/machine/registry.h"
#include "platform/machine/root.h"
#include "platform/nt/debug.h"

namespace machine {

// Saves the root override and KORVALUNE_ROOT before pointing both at a new temporary folder, and
// puts both back on destruction, so nested objects must be destroyed in the reverse order of their
// making.
test_root::test_root()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "korvalune-root-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        nt::dbg_print(0, 0, "test root: cannot make " + pattern + "\n");
    root = pattern;
    previous_override = root_override();
    if (const char* env = std::getenv("KORVALUNE_ROOT")) previous_env = env;
    set_root_override(root);
    ::setenv("KORVALUNE_ROOT", root.c_str(), 1);
    prepare_root(root);
}

test_root::~test_root()
{
    close_registry();
    set_root_override(previous_override);
    if (previous_env) ::setenv("KORVALUNE_ROOT", previous_env->c_str(), 1);
    else ::unsetenv("KORVALUNE_ROOT");
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace machine
