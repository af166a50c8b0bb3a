#include "src/config/sections.h"

#include <fmt/format.h>

namespace sms::config {

std::string MQTT::DNS() const { return fmt::format("tcp://{}:{}", Host, Port); }

std::string RabbitMQ::DNS() const {
  return fmt::format("amqp://{}:{}@{}:{}/{}", Username, Password, Host, Port, VHost);
}

}  // namespace sms::config
