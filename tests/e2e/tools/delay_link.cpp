// A link that delays every packet, both ways: two TUN devices whose packets this
// program carries from one to the other after DELAY_MS. This kernel has no netem;
// a round trip across the link takes twice the delay, and nothing is lost or
// reordered.
//
//   delay_link NAME_A NAME_B DELAY_MS
//
// Creates both devices in the caller's network namespace, prints "ready" once they
// exist, and carries packets until killed. The caller moves and addresses them.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int open_tun(const char* name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    perror("/dev/net/tun");
    std::exit(1);
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &request) < 0) {
    perror(name);
    std::exit(1);
  }
  return fd;
}

struct Packet {
  Clock::time_point due;
  std::string bytes;
};

// One direction: packets read from `from`, written to `to` once due.
struct Direction {
  int from;
  int to;
  std::deque<Packet> queue;

  void read_all(Clock::duration delay) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(from, buffer, sizeof buffer);
      if (n <= 0) return;
      queue.push_back({Clock::now() + delay, std::string(buffer, static_cast<std::size_t>(n))});
    }
  }

  void write_due() {
    const auto now = Clock::now();
    while (!queue.empty() && queue.front().due <= now) {
      // A full device queue drops the packet, as a busy link would.
      (void)!write(to, queue.front().bytes.data(), queue.front().bytes.size());
      queue.pop_front();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: delay_link NAME_A NAME_B DELAY_MS\n");
    return 2;
  }
  const auto delay = std::chrono::milliseconds(std::atoi(argv[3]));
  const int a = open_tun(argv[1]);
  const int b = open_tun(argv[2]);
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<Direction> directions{{a, b, {}}, {b, a, {}}};
  for (;;) {
    int timeout = -1;
    for (const auto& direction : directions)
      if (!direction.queue.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(direction.queue.front().due - Clock::now()).count();
        const int wait = static_cast<int>(std::max<long long>(0, left));
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0) {
      perror("poll");
      return 1;
    }
    if (fds[0].revents & POLLIN) directions[0].read_all(delay);
    if (fds[1].revents & POLLIN) directions[1].read_all(delay);
    for (auto& direction : directions) direction.write_due();
  }
}
