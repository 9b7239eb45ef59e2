// remote_host_hooks.cpp: the remote host of remote_host.h for the skin
// tests, in place of the web status server's.
#include "dll/skin/tests/remote_host_hooks.h"

#include "dll/skin/canvas.h"
#include "dll/skin/remote_host.h"

namespace skin_test {

// Keeps one process-wide record through which a test hands key events to the skin code and gets
// back the pictures and alphas it stores. The functions take the record's non-recursive mutex
// themselves, so a caller must not already hold it.
void remote_host_record::clear()
{
    std::lock_guard<std::mutex> guard(lock);
    keydowns.clear();
    keyups.clear();
    pictures.clear();
    alphas.clear();
}

remote_host_record& remote_host()
{
    static remote_host_record record;
    return record;
}

}  // namespace skin_test

namespace skin {

bool remote_skin_take_keydown(skin_window&, int32_t key)
{
    std::lock_guard<std::mutex> guard(skin_test::remote_host().lock);
    // erase returns 1 only for a key still pending, so a queued key answers true once, even if it
    // was inserted twice.
    return skin_test::remote_host().keydowns.erase(key) != 0;
}

bool remote_skin_take_keyup(skin_window&, int32_t key)
{
    std::lock_guard<std::mutex> guard(skin_test::remote_host().lock);
    return skin_test::remote_host().keyups.erase(key) != 0;
}

void store_remote_skin_png(skin_window&, const canvas& picture, uint8_t alpha)
{
    skin_test::remote_host_record& r = skin_test::remote_host();
    std::lock_guard<std::mutex> guard(r.lock);
    r.pictures.emplace_back(picture.pixels, picture.pixels + picture.pixel_count());
    r.alphas.push_back(alpha);
}

}  // namespace skin
