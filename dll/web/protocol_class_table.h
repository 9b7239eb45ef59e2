// protocol_class_table.h: the names of the driver's 60 layer-7 protocol
// classes, by id and (ignoring letter case) by name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

class protocol_class_table {
public:
    static constexpr uint32_t class_count = 60;

    protocol_class_table();

    // The class name of an id below 60; empty for any other id.
    std::string_view name(uint32_t id) const;
    // The id of a class name in any letter case; none for another name (a
    // group name that is no class name included).
    std::optional<uint8_t> id(std::string_view name) const;

private:
    struct case_less {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    std::vector<std::string> by_id;
    std::map<std::string, uint8_t, case_less> by_name;
};

const protocol_class_table& protocol_classes();

}  // namespace web
