// Start-up completion for the running service: the object graph and the job
// worker for the configured job type.
#include "internal/app/config/config.h"
#include "internal/app/injector.h"
#include "internal/app/startup.h"

namespace sms::app {

Result<std::function<void()>> CompleteStartup(const Context&) {
  auto built = BuildInjector();
  if (!built.ok()) return built.error();
  auto stop_worker = built->injector.SmsBll->JobHandler(config::C.FlowTypeName);
  if (!stop_worker.ok()) {
    built->cleanup();
    return stop_worker.error();
  }
  // The clean-up owns the graph: the worker's handlers use the SMS object
  // until the worker has stopped, and they finish before the clients they use
  // are closed.
  return std::function<void()>(
      [stop = *stop_worker, cleanup = built->cleanup, injector = built->injector]() mutable {
        stop();
        injector = Injector{};
        cleanup();
      });
}

}  // namespace sms::app
