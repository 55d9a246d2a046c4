// Counts a client's opens and closes of the pseudo-terminal, so that the
// sim can tell when the client went away.
#pragma once

#include <string>

namespace decade_sim {

// The slave the sim holds open itself is opened before the watch starts and
// is never counted.
class ClientWatch {
 public:
  // Without a watch (fd() -1) the sim still serves; it just cannot tell who left.
  explicit ClientWatch(const std::string& path);
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  int fd() const { return fd_; }
  int clients() const { return clients_; }

  // Reads pending events; true if the count fell to zero on the way.
  bool lastClientLeft();

 private:
  int fd_ = -1;
  int clients_ = 0;
};

}  // namespace decade_sim
