/*
 * Builds an IPv4 loopback socket address, with host and port put into network byte order.
 */
#include "endpoints.h"

#include <arpa/inet.h>

namespace protocol {

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace protocol
