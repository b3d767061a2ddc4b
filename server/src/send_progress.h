#pragma once
// How far a TCP peer has taken what was sent to it.

#include <cstdint>

namespace ferryhold::server {

struct SendProgress {
  std::uint64_t acked = 0;    // bytes of the stream the peer has acknowledged so far
  std::uint64_t waiting = 0;  // bytes in the socket not yet acknowledged
};

// Zeros where the system does not tell. Once the socket's buffers are full, a peer
// acknowledges more only as its program reads.
SendProgress send_progress(int socket);

}  // namespace ferryhold::server
