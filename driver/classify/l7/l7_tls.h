// l7_tls.h: the TLS step: a client hello in one direction and a server hello
// in the other, with the server names, the negotiated application protocol
// and the use_srtp extension read from the hellos.
#pragma once

#include <cstdint>
#include <string>

#include "driver/classify/l7/l7_interface.h"

struct l7_tls_step : l7_text_step_state {
    static constexpr int failed = -1, client_hello = -2, server_hello = -3;
    int state[2] = {0, 0};
    int version[2] = {0, 0};   // accumulator of the SSL 2.0 forms
    bool use_srtp = false;
    std::string application_protocol;
    // True on a match (id and texts set).
    bool detect(int direction, const uint8_t* data, uint32_t length);

private:
    void read_extensions(const uint8_t* data, uint32_t length);
};
