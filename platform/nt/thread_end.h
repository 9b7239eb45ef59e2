// thread_end.h: work that runs when a host thread ends, registered through
// a thread key that the image owning the work deletes when it goes away.
// A C++ thread_local with a destructor would register that destructor with
// the C runtime instead, which then keeps a library mapped after its last
// free for as long as the thread lives and runs the library's code when the
// thread ends: a freed library would stay in memory, unlike the platform's.
#pragma once

#include <pthread.h>

namespace nt {

class thread_end_hook {
public:
    explicit thread_end_hook(void (*at_end)(void* data)) noexcept
    {
        made = ::pthread_key_create(&key, at_end) == 0;
    }
    // A library's static objects go as it is unloaded: no thread's end calls
    // into it later. The program's own stay registered, as the program is
    // never unloaded: its threads that end while it exits still end theirs.
    ~thread_end_hook()
    {
        if (made && !in_program_image(this)) ::pthread_key_delete(key);
        made = false;
    }
    thread_end_hook(const thread_end_hook&) = delete;
    thread_end_hook& operator=(const thread_end_hook&) = delete;

    // Hands `data` to at_end when the calling thread ends (null: nothing).
    // at_end runs on that thread, after its C++ thread_local destructors;
    // the end of the program's main thread runs none.
    void arm(void* data) noexcept
    {
        if (made) ::pthread_setspecific(key, data);
    }

private:
    // True when the address lies in the program's own image, not a library's.
    static bool in_program_image(const void* address) noexcept;

    pthread_key_t key{};
    bool made = false;
};

}  // namespace nt
