// slot_files_fixture.h: a traffic slot table with its default and user
// settings files on an in-memory disk, for the tests of what the table reads
// from and writes to them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/ini/cached_ini.h"
#include "common/ini/tests/memory_storage.h"
#include "driver/analyze/slot_table.h"
#include "platform/nt/clock.h"

namespace slot_test {

inline const std::u16string settings_path = u"C:\\ProgramData\\Korvalune\\settings.ini";
inline const std::u16string user_path = u"C:\\ProgramData\\Korvalune\\user.ini";

class slot_files_fixture : public ::testing::Test {
protected:
    // The file at the path written with the text and opened as the driver
    // opens its settings (no write-back timer: the tests flush).
    std::unique_ptr<cl::cached_ini> open(const std::u16string& path, const std::string& text)
    {
        disk.write(path, text);
        auto ini = std::make_unique<cl::cached_ini>();
        ini->storage = &disk;
        ini->timer = nullptr;
        ini->set_file(path, false);
        return ini;
    }
    // Both files with the texts, and a new table reset from them (its
    // messages kept).
    void load(const std::string& settings_text, const std::string& user_text)
    {
        settings = open(settings_path, settings_text);
        user = open(user_path, user_text);
        files = {settings.get(), user.get()};
        slot_table_create(table, slot_owner{}, 0);
        messages = slots_reset(table, 0, &files);
    }
    std::string run(const char16_t* text) { return slot_table_command(table, text, 0, files); }
    std::string user_file()
    {
        user->flush();
        return disk.text(user_path);
    }

    nt::fake_clock clock;
    ini_test::memory_storage disk;
    std::unique_ptr<cl::cached_ini> settings, user;
    slot_files files;
    slot_table table;
    std::string messages;
};

}  // namespace slot_test
