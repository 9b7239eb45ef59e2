// web_fixture.h: a started web status server in a fresh machine root on a
// free loopback port, a fake control device, and requests through libcurl.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/drvcall/tests/fake_control_device.h"
#include "platform/machine/test_root.h"

namespace web_test {

struct reply {
    long status = 0;
    std::string head, body;
    // A response header's value without its line end; "" when absent.
    std::string header(const std::string& name) const;
};

struct request {
    std::vector<std::string> headers;
    std::string user_password;   // Basic credentials "user:password"
    std::string source;          // the client's source address ("" : any)
    long auth = 0;               // CURLAUTH_* (Basic when 0 and credentials are given)
    std::string method;          // another verb than GET ("" : GET)
};

uint16_t free_port();
// A loopback port held bound but not listening while the object lives: a
// connect to it is refused, and no server of a test beside this one can
// take it in the meantime (as it can take a port only found free).
class closed_port {
public:
    closed_port();
    ~closed_port();
    closed_port(const closed_port&) = delete;
    closed_port& operator=(const closed_port&) = delete;
    uint16_t number = 0;

private:
    int socket = -1;
};
// The file time of noon of a day, for the fake clock.
int64_t noon_file_time(uint16_t year, uint16_t month, uint16_t day);
reply fetch(const std::string& url, const request& req = {});

class web_fixture : public ::testing::Test {
protected:
    // Writes the ini lines (besides server_port) first; empty: none.
    void start_server(const std::string& global_ini_extra = "", bool with_port = true);
    void TearDown() override;

    // "http://127.0.0.1:PORT/korvalune" + path.
    std::string url(const std::string& path) const;
    reply get(const std::string& path, const request& req = {}) const { return fetch(url(path), req); }
    // The program-data folder in the test root.
    std::filesystem::path data_dir() const;
    std::string read_file(const std::string& name) const;
    void write_file(const std::string& name, const std::string& text) const;
    // Starts the fake control device (the driver) in the test root.
    drvcall_test::fake_control_device& driver();

    machine::test_root root;
    bool loopback_only = true;   // false: the server listens on every address
    uint16_t port = 0;
    bool started = false;
    std::unique_ptr<drvcall_test::fake_control_device> device;
};

}  // namespace web_test
