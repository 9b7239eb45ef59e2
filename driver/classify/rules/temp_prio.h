// temp_prio.h: the temporary priority entries of a class set, made by the
// prioritize command: connections described by endpoint patterns, program,
// layer-7 protocol or both, and the class they are given while the entry
// lives; and the look-up that gives a connection the class of the first
// entry that matches it.
#pragma once

#include <cstdint>
#include <string>

#include "driver/classify/rules/analysis_access.h"

class limit_set;

class con_match {
public:
    virtual bool matches(const xcb_base& con) const = 0;
    virtual ~con_match() = default;

    std::u16string class_name;      // as the command typed it
    std::u16string description;     // what "prioritize show" lists
    uint32_t last_use = 0;          // driver clock, seconds
};

// Endpoint patterns, matched against "address:port" texts (IPv6 in square
// brackets); an open bracket of a pattern is escaped so that it is matched
// as a character.
class adr_match : public con_match {
protected:
    adr_match(const char16_t* kind, std::u16string_view local, std::u16string_view remote);
    bool endpoints_match(const xcb_base& con) const;

private:
    std::string local_pattern, remote_pattern;
};

class tcp_adr_match final : public adr_match {
public:
    tcp_adr_match(std::u16string_view local, std::u16string_view remote) : adr_match(u"tcp ", local, remote) {}
    bool matches(const xcb_base& con) const override { return con.is_tcp() && endpoints_match(con); }
};

class udp_adr_match final : public adr_match {
public:
    udp_adr_match(std::u16string_view local, std::u16string_view remote) : adr_match(u"udp ", local, remote) {}
    bool matches(const xcb_base& con) const override { return !con.is_tcp() && endpoints_match(con); }
};

class prog_match final : public con_match {
public:
    explicit prog_match(std::u16string_view pattern);
    bool matches(const xcb_base& con) const override;

private:
    std::u16string pattern;
};

class prot_match final : public con_match {
public:
    explicit prot_match(std::u16string_view pattern);
    bool matches(const xcb_base& con) const override;

private:
    std::string pattern;
};

class pair_match final : public con_match {
public:
    pair_match(std::u16string_view program, std::u16string_view protocol);
    bool matches(const xcb_base& con) const override;

private:
    std::u16string program;
    std::string protocol;
};

// "[" preceded by a backslash, every one.
std::string escape_open_brackets(const std::string& text);

// Gives the connection the class of the first matching entry of the set
// (temporarily, its own class saved); the entry's last use is the clock now.
void temp_prio_apply(limit_set& set, xcb_base& con);
