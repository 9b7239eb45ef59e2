// registrations.h: what NDIS keeps of a driver's registrations: records of
// one kind in a list under one lock, each record's address its handle.
#pragma once

#include <list>
#include <mutex>

namespace ndis {

template <typename T>
struct registration_list {
    std::mutex lock;
    std::list<T> records;
};

// The one list of a kind; it lives until the process exits.
template <typename T>
registration_list<T>& registrations()
{
    static registration_list<T>* list = new registration_list<T>;
    return *list;
}

}  // namespace ndis
