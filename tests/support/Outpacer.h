#pragma once

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include <poll.h>
#include <unistd.h>

namespace keldora::test {

// A program at a port's far end that writes to `fd` faster than the device takes the bytes,
// until it is stopped or `limit` has passed; gaveUp() tells the second. Header only.
class Outpacer {
public:
    Outpacer(int fd, std::chrono::milliseconds limit)
        : thread_([this, fd,
                   deadline = std::chrono::steady_clock::now() + limit](std::stop_token stop) {
              const QByteArray piece(4096, 'o');
              while (!stop.stop_requested()) {
                  if (std::chrono::steady_clock::now() >= deadline) {
                      gaveUp_ = true;
                      return;
                  }
                  if (::write(fd, piece.constData(), static_cast<std::size_t>(piece.size())) < 0) {
                      pollfd writable{fd, POLLOUT, 0};
                      ::poll(&writable, 1, 50);
                  }
              }
          }) {}
    ~Outpacer() { stop(); }
    Outpacer(const Outpacer&) = delete;
    Outpacer& operator=(const Outpacer&) = delete;

    void stop() {
        thread_.request_stop();
        if (thread_.joinable())
            thread_.join();
    }
    bool gaveUp() const { return gaveUp_; }

private:
    std::atomic<bool> gaveUp_{false};
    std::jthread thread_;
};

} // namespace keldora::test
