// skin_parse_fuzz.cpp: random ini text as a skin file beside a small
// background bitmap (which also serves as a two-glyph font strip), through
// the whole parse with the library's element kinds, values and painting;
// errors are caught as the loader catches them.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "dll/skin/disp_active.h"
#include "dll/skin/skin_error.h"
#include "dll/skin/skin_window.h"
#include "dll/web/status_record.h"
#include "platform/machine/test_root.h"

namespace {

struct place {
    machine::test_root root;
    std::filesystem::path folder = root.path() / "c" / "skin";
    place()
    {
        std::filesystem::create_directories(folder);
        // A 4 x 2 24-bit background.
        std::string bmp("BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\4\0\0\0\2\0\0\0\1\0\x18\0", 30);
        bmp += std::string(24, '\0') + std::string(16, '\x7f');
        std::ofstream(folder / "bg.bmp", std::ios::binary) << bmp;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static place p;   // one root for the run, removed at exit
    std::ofstream(p.folder / "skin.ini", std::ios::binary | std::ios::trunc)
        << "[All]\nVersion=tumoskin v1.0\nBackground=C:\\skin\\bg.bmp\n"
        << std::string(reinterpret_cast<const char*>(data), size);
    for (bool remote : {false, true}) {
        skin::skin_window window(u"fuzz");
        window.error_boxes = false;
        window.remote = remote;
        try {
            window.create(u"C:\\skin\\skin.ini");
        } catch (const skin::skin_error&) {
            continue;
        }
        // Values from the input's bytes, a few passes a second apart.
        web::stat_info record{};
        std::memcpy(static_cast<void*>(&record), data, std::min(size, sizeof record));
        for (web::stat_slot& slot : record.slots) slot.name[23] = 0;
        window.status = &record;
        for (uint32_t pass = 0; pass < 4; ++pass) {
            skin::update_tick = pass * 1000;
            window.refresh_values();
            for (int32_t kind = 0; kind < 3; ++kind) window.on_mouse(int32_t(pass), 1, kind);
            window.on_mouse(-1, -1, skin::mouse_move);
            for (auto& b : window.bindings)
                if (auto* area = dynamic_cast<skin::disp_activearea*>(b.element.get())) area->fade_tick();
            window.compose(window.composition, skin::rect{0, 0, 4, 2}, false);
        }
        for (int32_t action = 0; action < 4; ++action) window.do_element_action(u"disp1, disp2", false, action, 300);
        window.compose(window.composition, skin::rect{-5, -5, 10, 10}, true);
    }
    return 0;
}
