// chain_layer_standin.h: the base of the chain layers that are not built yet:
// a layer that hands every packet and indication on to the layer below it
// unchanged and knows no command word.
#pragma once

#include "driver/common/old_connection.h"
#include "driver/control/command_text.h"

namespace cl {
class tracer;
}

class passthrough_layer : public cl::old_connection {
public:
    void send(cl::transfer_block* pkt) override
    {
        if (first_link)
            first_link->send(pkt);
        else
            pkt->release();
    }
    void receive(cl::transfer_block* pkt) override
    {
        if (second_link)
            second_link->receive(pkt);
        else
            pkt->release();
    }
    void connect(cl::message* msg) override
    {
        if (second_link)
            second_link->connect(msg);
        else if (msg)
            msg->release();
    }
    void disconnect(cl::message* msg) override
    {
        if (second_link)
            second_link->disconnect(msg);
        else if (msg)
            msg->release();
    }
    // The layer's command handler: no word is its own.
    bool command(const char16_t*, cl::tracer*) { return passed_on; }
    // Stops the layer's own work before the chain goes.
    void shutdown() {}
};
