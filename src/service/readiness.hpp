#pragma once
// Start-up notification for the service manager (systemd Type=notify).
#include <atomic>

namespace vh::service {

// Counts the listeners start-up waits for; when the last of them accepts
// connections, tells the service manager READY=1. Without NOTIFY_SOCKET in
// the environment (a run by hand) nothing is sent.
class Readiness {
  public:
    explicit Readiness(int listeners) : remaining_(listeners) {}

    // One listener is bound and listening. Thread-safe; the notification is
    // sent once, by the call that brings the count to zero.
    void listener_accepting();

  private:
    std::atomic<int> remaining_;
};

}  // namespace vh::service
