// skin_parse_fuzz.cpp: random ini text as a skin file beside a small
// background bitmap, through the whole parse with an element kind that
// reads the base keys and a rectangle; errors are caught as the loader
// catches them.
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

class fuzz_element : public skin::disp_element {
public:
    void read_params(skin::skin_section& reader) override
    {
        disp_element::read_params(reader);
        reader.get_rect(u"rect", r, true);
    }
    void paint(skin::canvas& target, const skin::rect& clip) override
    {
        skin::canvas dot;
        if (dot.alloc(r.width(), r.height()))
            target.draw_clipped(r.left, r.top, r.width(), r.height(), dot, 0, r.width(), params, clip);
    }
    bool toggle() override { return on = !on; }
};

class fuzz_helper : public skin::tu_skin_helper {
public:
    fuzz_helper() : tu_skin_helper(nullptr) {}
    std::unique_ptr<skin::disp_element> make_element(std::u16string_view method, skin::skin_window&) override
    {
        if (method == u"text" || method == u"history") return std::make_unique<fuzz_element>();
        return nullptr;
    }
};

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
        skin::skin_window window(u"fuzz", std::make_unique<fuzz_helper>());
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
