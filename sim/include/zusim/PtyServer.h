#pragma once
// Serves a simulated meter on a pseudo-terminal, so that any serial client (our RS232 class
// included) can talk to it through a real device path. POSIX only.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "zusim/Meter.h"

namespace zusim {

class PtyServer {
 public:
  // Throws std::runtime_error when no pseudo-terminal can be made.
  explicit PtyServer(std::shared_ptr<Meter> meter);
  ~PtyServer();
  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;

  // The device path a client opens.
  const std::string& devicePath() const { return path_; }
  Meter& meter() { return *meter_; }

 private:
  void serve(std::stop_token st);

  std::shared_ptr<Meter> meter_;
  int master_ = -1;
  int slaveKeep_ = -1;      // held open so that the master never sees a hang-up between clients
  int wake_[2] = {-1, -1};  // a byte in it ends the server's wait at once, so that a stop does not wait it out
  std::string path_;
  std::jthread thread_;
};

}  // namespace zusim
