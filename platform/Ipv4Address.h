#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keldora {

// An IPv4 address as a plain value, held in host byte order; 0.0.0.0 by default.
class Ipv4Address {
public:
    constexpr Ipv4Address() = default;
    static constexpr Ipv4Address fromHostOrder(std::uint32_t value) { return Ipv4Address(value); }
    // Four decimal parts, as in "192.0.2.1"; nothing else (no spaces, no shortened forms).
    static std::optional<Ipv4Address> fromText(std::string_view dotted);

    constexpr std::uint32_t toHostOrder() const { return value_; }
    std::string toText() const;

    // 127.0.0.0/8: this computer only.
    constexpr bool isLoopback() const { return (value_ >> 24) == 127; }
    // 0.0.0.0: every local address when binding.
    constexpr bool isAny() const { return value_ == 0; }

    friend constexpr bool operator==(Ipv4Address, Ipv4Address) = default;

private:
    constexpr explicit Ipv4Address(std::uint32_t value) : value_(value) {}

    std::uint32_t value_ = 0;
};

} // namespace keldora
