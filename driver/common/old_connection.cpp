// old_connection.cpp: the pass-on defaults of the chain layer base.
#include "driver/common/old_connection.h"

namespace cl {

const eth_adr empty_adapter_info{};

namespace {

// The lower layer gets a reference of its own before the call; the one this
// layer received is released afterwards, also when there is no lower layer.
template <typename Call>
void pass_on(old_connection* lower, message* msg, Call call)
{
    if (lower) {
        if (msg)
            msg->add_ref();
        call(lower);
    }
    if (msg)
        msg->release();
}

}  // namespace

void old_connection::pass4(message* msg)
{
    pass_on(first_link, msg, [msg](old_connection* l) { l->pass4(msg); });
}

void old_connection::pass5(message* msg)
{
    pass_on(second_link, msg, [msg](old_connection* l) { l->pass5(msg); });
}

void old_connection::pass6(message* msg)
{
    pass_on(first_link, msg, [msg](old_connection* l) { l->pass6(msg); });
}

void old_connection::pass7(message* msg)
{
    pass_on(second_link, msg, [msg](old_connection* l) { l->pass7(msg); });
}

void old_connection::pass8(bool flag, message* msg)
{
    pass_on(first_link, msg, [flag, msg](old_connection* l) { l->pass8(flag, msg); });
}

void old_connection::pass9(message* msg)
{
    pass_on(second_link, msg, [msg](old_connection* l) { l->pass9(msg); });
}

void old_connection::pass10(bool flag, message* msg)
{
    pass_on(first_link, msg, [flag, msg](old_connection* l) { l->pass10(flag, msg); });
}

void old_connection::pass11(message* msg)
{
    pass_on(second_link, msg, [msg](old_connection* l) { l->pass11(msg); });
}

const eth_adr* old_connection::adapter_info()
{
    return first_link ? first_link->adapter_info() : &empty_adapter_info;
}

uint64_t old_connection::pass13(uint64_t a, uint64_t b, uint64_t c)
{
    return first_link ? first_link->pass13(a, b, c) : 0;
}

void old_connection::notify(uint64_t type, uint64_t value)
{
    if (first_link)
        first_link->notify(type, value);
}

bool old_connection::query15(uint64_t a, uint64_t b, uint64_t c)
{
    return second_link ? second_link->query15(a, b, c) : true;
}

}  // namespace cl
