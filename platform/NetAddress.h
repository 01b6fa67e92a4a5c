// The addresses a connection may go to: IPv4 and IPv6, from a literal or from the resolver.
//
//   std::vector<platform::NetAddress> addresses;
//   if (!platform::ParseAddressLiteral(strHost, &addresses) &&
//       !platform::ResolveHost(strHost, &addresses)) { ...cannot be resolved... }
//   socket.ConnectToAny(addresses, nPort, nLimitMs, ...);   (platform/TcpSocket.h)
//
// A literal is a dotted IPv4 address ("192.0.2.7") or an IPv6 address without brackets
// ("2001:db8::1"); it is used as it is, without a lookup. A name is resolved for both
// families at once (getaddrinfo, AF_UNSPEC), and its addresses are kept in the order the
// resolver gives them (which follows /etc/gai.conf), each address once.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace platform {

struct NetAddress {
    int nFamily = 0;                        // AF_INET or AF_INET6
    std::array<unsigned char, 16> bytes{};  // the address in network order (4 or 16 bytes used)
    std::string strText;                    // "192.0.2.7" or "2001:db8::1", no brackets
};

// True when strHost is an IPv4 or IPv6 literal; *pAddresses then holds that one address.
// Nothing is looked up. An IPv6 literal with a zone ("fe80::1%eth0") is not one.
bool ParseAddressLiteral(const std::string& strHost, std::vector<NetAddress>* pAddresses);

// Resolves the name strHost to all its IPv4 and IPv6 addresses for TCP, in the resolver's
// order, without duplicates. False when the name cannot be resolved (or is empty), with
// *pAddresses empty. The wait is bounded by the resolver's own limits (resolv.conf).
bool ResolveHost(const std::string& strHost, std::vector<NetAddress>* pAddresses);

}  // namespace platform
