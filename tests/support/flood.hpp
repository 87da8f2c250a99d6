#pragma once
// A local process's worth of hostile connections against a server on
// 127.0.0.1: idle connections that never send a request (each one the
// server closes is opened again at once), connections that send a request
// head one byte a second, and event streams that are opened with the token
// and then never read.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace gl::test {

struct FloodPlan {
    std::size_t idle = 0;
    std::size_t slow = 0;
    std::size_t streams = 0;
    std::string token;  // for the streams
};

class Flood {
public:
    Flood(std::uint16_t port, FloodPlan plan);
    ~Flood();
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    // Connections opened in all, the first ones included.
    std::size_t opened() const { return opened_.load(); }
    // Streams the server answered "200" (read from the head, which is all
    // that is ever read of them).
    std::size_t streams_served() const { return streams_served_.load(); }

private:
    void keep_up();
    std::uint16_t port_;
    FloodPlan plan_;
    std::vector<std::intptr_t> idle_, slow_, streams_;  // net::Handle
    std::atomic<std::size_t> opened_{0};
    std::atomic<std::size_t> streams_served_{0};
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

}  // namespace gl::test
