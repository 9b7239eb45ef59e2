// ini_storage.cpp: the default storage of the ini objects.
#include "common/ini/ini_storage.h"

#include <atomic>

namespace cl {

namespace {

// Until the file classes are wired here, every open fails as an I/O error
// (traced by the callers) and nothing is written: a cache keeps its changes
// pending.
class no_storage final : public ini_storage {
public:
    std::unique_ptr<ini_text_file> open(std::u16string_view, bool, bool, ini_open_error& error,
                                        uint32_t& code) override
    {
        error = ini_open_error::other;
        code = 0xC0000185;   // an I/O device error
        return nullptr;
    }
    std::unique_ptr<ini_text_file> create_temp(std::u16string_view, const ini_text_file&, bool,
                                               std::u16string&) override
    {
        return nullptr;
    }
    bool copy_back(ini_text_file&, ini_text_file&) override { return false; }
    bool last_write_time(std::u16string_view, uint64_t&) override { return false; }
};

no_storage built_in;
std::atomic<ini_storage*> current{nullptr};

}  // namespace

ini_storage& default_ini_storage()
{
    ini_storage* s = current.load(std::memory_order_acquire);
    return s ? *s : built_in;
}

void set_default_ini_storage(ini_storage* storage)
{
    current.store(storage, std::memory_order_release);
}

}  // namespace cl
