// l7_http.h: the HTTP/RTSP/SIP step (a status line or a request line at the
// start of the connection) and the HTTP follow-up that reads the headers and
// bodies of both directions to tell web traffic from streams.
#pragma once

#include <cstdint>
#include <string>

#include "common/msg/rfc822.h"
#include "driver/classify/l7/l7_interface.h"

struct l7_http_step : l7_step_state {
    // Status-line check: 0 running, -1 excluded.
    int status_state = 0;
    int status_letters = 0;
    char status_token[15] = {};
    // Request-line check: states 0 to 7, -1 excluded.
    int request_state = 0;
    int64_t request_total = 0;
    int token_length = 0;
    char token[15] = {};
    int after_token = 0;
    // True on a match (id set, texts empty).
    bool detect(int direction, const uint8_t* data, uint32_t length);
};

class l7_http_follow_up {
public:
    l7_http_follow_up();
    // True when this call settled the protocol (id set, finished).
    bool detect(int direction, const uint8_t* data, uint32_t length);

    bool finished = false;
    int id = 0;
    std::string data;
    std::string host;

private:
    bool settled(const cl::rfc822_msg& message) const;
    cl::rfc822_msg messages[2];   // by direction: sent, received
};
