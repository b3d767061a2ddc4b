#include "send_progress.h"

// Linux's own header: the C library's struct tcp_info stops before the byte counts,
// and it cannot be included beside this one (Asio includes it), hence this file.
#ifdef __linux__
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>
#endif

namespace ferryhold::server {

SendProgress send_progress(int socket) {
  SendProgress progress;
#ifdef __linux__
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
      size >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    progress.acked = info.tcpi_bytes_acked;
  int waiting = 0;
  if (ioctl(socket, SIOCOUTQ, &waiting) == 0 && waiting > 0) progress.waiting = static_cast<std::uint64_t>(waiting);
#endif
  return progress;
}

}  // namespace ferryhold::server
