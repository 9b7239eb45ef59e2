// daily_log_fuzz.cpp: arbitrary text as a monthly usage log, read into a day
// record as a load reads it (sections of the day, keys, values), then every
// line through the value parser.
#include <cstdint>
#include <string>

#include "common/ini/cached_ini.h"
#include "common/ini/tests/memory_storage.h"
#include "driver/analyze/daily_stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::u16string path = u"C:\\ProgramData\\Korvalune\\logs\\2026-01.ini";
    const std::string text(reinterpret_cast<const char*>(data), size);
    ini_test::memory_storage disk;
    disk.write(path, text);
    cl::cached_ini ini;
    ini.storage = &disk;
    ini.timer = nullptr;
    ini.set_file(path, true);

    daily_traffic_stats record;
    record.day_key = (2026u << 20) | (1u << 16) | (1u << 11);
    record.date_text = day_text(record.day_key);
    daily_stats_read_sections(record, ini);

    std::u16string line;
    for (char c : text) {
        if (c == '\n') {
            int64_t a = 0, b = 0;
            parse_counter_pair(line, a, b);
            line.clear();
        } else {
            line += char16_t(uint8_t(c));
        }
    }
    return 0;
}
