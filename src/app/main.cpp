// The service's entry point: the program with the object graph.
#include <absl/synchronization/mutex.h>

#include "src/app/app.h"

int main(int argc, char** argv) {
  // The system's build of the engine client's libraries checks the lock order
  // of every one of their mutexes: each lock and unlock takes a global lock
  // and walks a graph of all locks taken so far. That is a debugging aid, and
  // the service pays for it on every engine command; the service's own locks
  // are checked when it is compiled instead.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  return sms::app::Main(argc, argv, sms::app::CompleteStartup);
}
