// The service configuration: the record `Config`, its one process-wide
// instance `C`, the loader `MustLoad` and the start-up printout
// `PrintWithJSON`.
//
// Thread safety: `C` is written once by MustLoad on the main thread before any
// other thread starts, and only read afterwards, so readers need no lock.
// Load and MarshalIndent touch no shared state.
#pragma once

#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/config/sections.h"

namespace sms::config {

// The Alibaba Cloud region that SMS dispatch uses; not read from the file.
inline constexpr char REGIONID[] = "cn-hangzhou";

// Every key of the configuration file, in declaration order (the order of the
// printout). Keys match field names without regard to letter case.
struct Config {
  std::string RunMode;
  bool PrintConfig = false;
  bool Swagger = false;
  std::string FileServer;
  std::string SVG;
  std::string FlowTypeName;  // the Zeebe job type the worker subscribes to
  config::Log Log;
  config::Mongo Mongo;
  config::Influx Influx;
  config::Redis Redis;
  config::HTTP HTTP;
  config::Root Root;
  config::CORS CORS;
  config::GZIP GZIP;
  config::RateLimiter RateLimiter;
  config::MQ MQ;
  config::MQTT MQTT;
  config::RabbitMQ RabbitMQ;
  config::JWTAuth JWTAuth;
  config::API API;
  config::Zeebe Zeebe;

  // True only for the run mode "debug", exactly.
  bool IsDebugMode() const { return RunMode == "debug"; }
};

// The process-wide configuration; filled by MustLoad, read-only afterwards.
extern Config C;

// Finds, reads, parses and decodes the configuration file named by `paths`
// (the last path's name and type win; each path's directory is searched),
// applying environment overrides. The error text is the whole failure line
// without its time stamp: "Fatal error config file: ..." or
// "unable to decode into struct: ...".
Result<Config> Load(const std::vector<std::string>& paths);

// Fills `C` from Load(paths). Runs at most once per process; later calls do
// nothing. On failure writes the time-stamped error line to standard error
// and ends the process with status 1.
void MustLoad(const std::vector<std::string>& paths);

// `config` as indented JSON (one space per level), fields in declaration
// order, absent lists and optionals as null, secrets masked.
Result<std::string> MarshalIndent(const Config& config);

// Writes MarshalIndent(C) and a line end to standard output when
// C.PrintConfig is set; on failure "[CONFIG] JSON marshal error: " and the
// reason, without a line end.
void PrintWithJSON();

}  // namespace sms::config
