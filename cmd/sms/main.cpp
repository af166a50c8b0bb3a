// The entry point: parses the command line and runs the service. Every
// outcome other than a configuration that cannot be loaded ends with status 0.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/sms/cli.h"
#include "internal/app/app.h"
#include "service/logger/logger.h"
#include "service/util/ctx/context.h"

int main(int argc, char** argv) {
  using namespace sms;
  logger::SetVersion(cli::VERSION);
  const Context root = logger::NewTagContext(Context::Background(), "__main__");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Status st = cli::RunApp(args, std::cout, [&root](const std::string& conf) {
    return app::Run(root, {app::SetConfigFile(conf), app::SetVersion(cli::VERSION)});
  });
  if (!st.ok()) logger::WithContext(root).Errorf("{}", st.message());
  return 0;
}
