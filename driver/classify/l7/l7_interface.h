// l7_interface.h: the interface of a connection's layer-7 detector and the
// state that every signature step shares.
#pragma once

#include <cstdint>
#include <string>

// Direction of a payload chunk: sent by this PC or received by it.
inline constexpr int l7_sent = 0;
inline constexpr int l7_received = 1;

// A connection owns its detector through this interface and deletes it
// through the virtual destructor. All calls come from the port's
// serializer, so a detector holds no lock.
class l7_interface {
public:
    // Clears every detection state, as a new detector starts.
    virtual void reset() = 0;
    // One payload chunk in arrival order (length not 0); true when this call
    // settled or changed the protocol id.
    virtual bool detect(int direction, const uint8_t* data, uint32_t length) = 0;
    virtual int protocol_id() const = 0;
    virtual std::string protocol_data() const = 0;
    virtual std::string host_name() const = 0;
    // Detection is over; the owner deletes the detector.
    virtual bool is_finished() const = 0;
    virtual ~l7_interface() = default;
};

// What every signature step keeps besides its own state: the id it
// reports and whether it is done.
struct l7_step_state {
    int id = 0;
    bool finished = false;
};

// The state of a step whose match hands over texts: a data text, a host
// name. Only the steps that read them keep them (a connection keeps every
// TCP step while its detection runs).
struct l7_text_step_state : l7_step_state {
    std::string data;
    std::string host;
};

// ASCII upper case; every other byte as it is.
inline uint8_t l7_upper(uint8_t c)
{
    return c >= 'a' && c <= 'z' ? uint8_t(c - 'a' + 'A') : c;
}
inline bool l7_is_letter(uint8_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool l7_is_digit(uint8_t c)
{
    return c >= '0' && c <= '9';
}
