/*
 * Routes accepted connections to channels by the peer's IPv4 address, in host order. attach() and
 * detach() edit the route table while the accept thread looks up a route, marks the channel as
 * being handed a connection, and calls its take() unlocked. That mark lets close() and detach()
 * release a hand-over stuck waiting for room. controlMutex_ guards the socket and mutex_ the
 * routes; where both are needed, controlMutex_ comes first.
 */
#include "device/ReturnListener.h"

#include <algorithm>

#include "device/ReturnChannel.h"

namespace keldora {

ReturnListener::ReturnListener()
    : listener_([this](TcpSocket socket, Ipv4Address peer) { accept(std::move(socket), peer); }) {}

ReturnListener::~ReturnListener() {
    close();
}

bool ReturnListener::listen(const std::string& address, std::uint16_t port) {
    std::lock_guard lock(controlMutex_);
    if (listener_.isListening())
        return true;
    // Stored before the attempt, so address() reports it even when listening fails.
    address_ = address;
    return listener_.listen(address, port);
}

void ReturnListener::close() {
    std::lock_guard lock(controlMutex_);
    // A channel waiting for room in the middle of a hand-over lets the accept thread go.
    {
        // Released before the socket closes, because accept() needs mutex_ to finish its
        // hand-over.
        std::lock_guard routes(mutex_);
        if (handing_ != nullptr)
            handing_->releaseWaitingAccept();
    }
    listener_.close();
}

bool ReturnListener::isListening() const {
    std::lock_guard lock(controlMutex_);
    return listener_.isListening();
}

std::uint16_t ReturnListener::port() const {
    std::lock_guard lock(controlMutex_);
    return listener_.port();
}

std::string ReturnListener::address() const {
    std::lock_guard lock(controlMutex_);
    return address_;
}

std::string ReturnListener::errorString() const {
    std::lock_guard lock(controlMutex_);
    return listener_.errorString();
}

std::error_code ReturnListener::errorCode() const {
    std::lock_guard lock(controlMutex_);
    return listener_.errorCode();
}

bool ReturnListener::attach(ReturnChannel& channel, Ipv4Address device) {
    std::lock_guard lock(mutex_);
    const auto taken = routes_.find(device.toHostOrder());
    if (taken != routes_.end())
        return taken->second == &channel;
    // Runs only once the new address is known to be free, so a refused attach() keeps the
    // channel's old route. One route per channel also makes routes_.size() the number of sharers.
    std::erase_if(routes_, [&](const auto& route) { return route.second == &channel; });
    routes_.emplace(device.toHostOrder(), &channel);
    shareRoom();
    return true;
}

void ReturnListener::detach(ReturnChannel& channel) {
    std::unique_lock lock(mutex_);
    std::erase_if(routes_, [&](const auto& route) { return route.second == &channel; });
    shareRoom();
    if (handing_ == &channel)
        channel.releaseWaitingAccept();
    // The wait gives up mutex_, which accept() needs to clear handing_. With the route already
    // erased, no later connection can pick this channel.
    handedOver_.wait(lock, [&] { return handing_ != &channel; });
}

void ReturnListener::shareRoom() {
    // With three routes each channel is told 3; after one detaches, the other two are told 2.
    const std::size_t sharers = std::max<std::size_t>(1, routes_.size());
    for (const auto& [address, channel] : routes_)
        channel->setRoomSharers(sharers);
}

void ReturnListener::setRefusedNotify(std::function<void(Ipv4Address peer)> refused) {
    std::lock_guard lock(mutex_);
    // accept() calls this with mutex_ held, so calling attach() or detach() from it would
    // deadlock.
    refused_ = std::move(refused);
}

void ReturnListener::accept(TcpSocket socket, Ipv4Address peer) {
    ReturnChannel* channel = nullptr;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        const auto route = routes_.find(peer.toHostOrder());
        if (route == routes_.end()) {
            // Closed when `socket` goes out of scope.
            if (refused_)
                refused_(peer);
            return;
        }
        channel = route->second;
        handing_ = channel;
        // Read under the same lock that sets handing_, so a release by close() or detach() comes
        // after this reading and take() notices it, even before it starts waiting.
        generation = channel->releaseGeneration();
    }
    // Outside the lock: a channel at its bound waits here for room, and the others attach,
    // detach and are told their share meanwhile.
    channel->take(std::move(socket), peer, generation);
    {
        std::lock_guard lock(mutex_);
        handing_ = nullptr;
    }
    handedOver_.notify_all();
}

} // namespace keldora
