#include "src/app/startup.h"

#include "src/app/injector.h"
#include "src/config/config.h"
#include "src/logger/logger.h"

namespace sms::app {

Result<std::function<void()>> CompleteStartup(const Context&, std::shared_ptr<script::Runtime> scripts) {
  auto built = BuildInjector(std::move(scripts));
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
        logger::Debugf("流程任务处理已停止");
        injector = Injector{};
        cleanup();
      });
}

Result<std::function<void()>> OpenNothing(const Context&, std::shared_ptr<script::Runtime>) {
  return std::function<void()>([] {});
}

}  // namespace sms::app
