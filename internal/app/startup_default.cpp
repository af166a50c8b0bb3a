// Start-up completion for a service without an object graph yet: nothing is
// opened, so the clean-up has nothing to close.
#include "internal/app/startup.h"

namespace sms::app {

Result<std::function<void()>> CompleteStartup(const Context& /*ctx*/) {
  return std::function<void()>([] {});
}

}  // namespace sms::app
