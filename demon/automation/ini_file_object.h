// ini_file_object.h: ini_file_ole, the automation object through which the
// settings dialogs' scripts read and write the ini files of the program-data
// folder: one opened section over a cached ini object, and direct reads and
// writes on disk.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ini/cached_ini.h"
#include "demon/automation/dispatch_object.h"
#include "demon/automation/kezconfig_tlb.h"

namespace demon {

struct i_ini_file {
    static constexpr const com::guid& iid = iid_i_ini_file;
};

class ini_file_ole final : public cl::idispatch<i_ini_file> {
public:
    // The members of i_ini_file in declaration order. Every one answers
    // S_OK: failures of the file operations are not reported to the script.
    com::hresult open(com::bstr name, com::bstr section);
    com::hresult get_length(com::variant* len);
    com::hresult get_key(int32_t index, com::bstr* val);
    com::hresult get_value(com::bstr key, com::bstr* val);
    com::hresult put_value(com::bstr key, com::bstr value);
    com::hresult delete_section();
    com::hresult flush();
    com::hresult get_query(com::bstr name, com::bstr section, com::bstr key, com::bstr* val);
    com::hresult set(com::bstr name, com::bstr section, com::bstr key, com::bstr val);
    com::hresult del(com::bstr name, com::bstr section, com::bstr key);
    com::hresult refresh();
    com::hresult get_section_as_json(com::bstr* val);

    // The file-name part of a name: after its last "\", "/" or ":".
    static std::u16string_view file_name_part(std::u16string_view name);
    // A name below the program-data folder: no ".." segment, no drive or
    // stream (":") and no leading "\" or "/".
    static bool inside_data_folder(std::u16string_view name);
    // The text as a JSON string: quotes, backslashes and control
    // characters escaped.
    static std::u16string json_quote_w(std::u16string_view text);

    std::u16string section;
    cl::cached_ini ini;
    std::vector<std::u16string> keys, values;

protected:
    std::span<const com::member_fn> members() const override;

private:
    ~ini_file_ole() override;
    void load_entries();
};

// A new object for the configuration object's ini_file property, with one
// reference for the caller.
ini_file_ole* make_ini_file_object();

}  // namespace demon
