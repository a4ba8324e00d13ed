#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/Ipv4Address.h"
#include "platform/TcpListener.h"

namespace keldora {

class ReturnChannel;

// The one listener on which the devices of a process return their bytes: every device returns
// them to the same port of the address that sent Start, and one address and port has one
// listener, so the sessions share it. Each accepted connection goes to the return channel of the
// session whose device has the connection's address; a connection from any other address is
// closed at once and told. The descriptors the process may use for return connections are
// shared out evenly between the channels attached, so that a flood from one device never takes
// another's.
class ReturnListener {
public:
    ReturnListener();
    // Closes the listening socket; no channel may still be attached.
    ~ReturnListener();
    ReturnListener(const ReturnListener&) = delete;
    ReturnListener& operator=(const ReturnListener&) = delete;

    // Binds `address` (dotted IPv4, "" for every local address) and `port` (0 lets the system
    // choose) and starts accepting; true at once when already listening. False, with
    // errorString() and errorCode(), when it cannot.
    bool listen(const std::string& address, std::uint16_t port);
    // Stops accepting and closes the socket; attached channels stay attached.
    void close();
    bool isListening() const;
    std::uint16_t port() const;
    std::string address() const;
    std::string errorString() const;
    std::error_code errorCode() const;

    // Connections from `device` go to `channel` from now on (in place of an address it had);
    // false when another channel has that address.
    bool attach(ReturnChannel& channel, Ipv4Address device);
    // No connection goes to `channel` any more; one being handed to it has been, on return.
    void detach(ReturnChannel& channel);

    // Called on the accept thread with the address of each connection that no channel takes;
    // it must not wait. Set it before listening.
    void setRefusedNotify(std::function<void(Ipv4Address peer)> refused);

private:
    void accept(TcpSocket socket, Ipv4Address peer);
    // Tells every channel how many share the room. Called with mutex_ held.
    void shareRoom();

    mutable std::mutex mutex_;
    std::condition_variable handedOver_;
    std::map<std::uint32_t, ReturnChannel*> routes_;
    ReturnChannel* handing_ = nullptr; // the channel the accept thread is handing a connection to
    std::function<void(Ipv4Address)> refused_;

    // Guards the socket and its settings; the accept thread never takes it.
    mutable std::mutex controlMutex_;
    std::string address_;
    TcpListener listener_;
};

} // namespace keldora
