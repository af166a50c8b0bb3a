// The field lists of the configuration record, in declaration order. One list
// serves both the decoder (names matched without regard to case) and the
// printout (names as declared, secrets masked).
#pragma once

#include <concepts>
#include <type_traits>

#include "src/config/config.h"

namespace sms::config {

// How the printout shows a field's value.
enum class FieldKind {
  // Fields of this kind are visited without a third argument, so a callback must supply it as a
  // default.
  kPlain,
  kSecret,     // shown as a row of asterisks when not empty
  kSecretURI,  // the user and password part of a URI shown as asterisks
};

// Const is dropped so that one list serves a mutable record being decoded and a const one being
// printed. The type must otherwise match exactly, which keeps the VisitFields overloads from
// competing.
template <class S, class T>
concept SectionOf = std::same_as<std::remove_const_t<S>, T>;

// Calls `f` once per field with the name, a reference to the field and, where it matters, a kind.
// The same pattern holds for the overloads below. A field left out of its list is never looked up
// in the tree. Names in one list must differ by more than case, since they are matched in lower
// case, and must hold no dot, since dots in keys are split into levels.
template <SectionOf<Log> S, class F>
void VisitFields(S& s, F&& f) {
  f("Level", s.Level);
  f("Format", s.Format);
  f("Output", s.Output);
  f("OutputFile", s.OutputFile);
  f("MaxAge", s.MaxAge);
  f("RotationTime", s.RotationTime);
  f("RotationSize", s.RotationSize);
  f("RotationCount", s.RotationCount);
  f("EnableHook", s.EnableHook);
  f("HookLevels", s.HookLevels);
  f("Hook", s.Hook);
  f("HookMaxThread", s.HookMaxThread);
  f("HookMaxBuffer", s.HookMaxBuffer);
}

template <SectionOf<Mongo> S, class F>
void VisitFields(S& s, F&& f) {
  // Only the user part of this address is hidden, so the host stays readable in the printout.
  f("Addr", s.Addr, FieldKind::kSecretURI);
  f("DBName", s.DBName);
  f("PoolSize", s.PoolSize);
  f("HeartbeatInterval", s.HeartbeatInterval);
  f("MaxConnIdleTime", s.MaxConnIdleTime);
}

template <SectionOf<Influx> S, class F>
void VisitFields(S& s, F&& f) {
  f("Protocol", s.Protocol);
  f("Addr", s.Addr);
  f("Username", s.Username);
  // The kind has to be given at the field itself; a credential listed with two arguments carries
  // no sign that it needs masking.
  f("Password", s.Password, FieldKind::kSecret);
  f("Timeout", s.Timeout);
}

template <SectionOf<Redis> S, class F>
void VisitFields(S& s, F&& f) {
  f("Type", s.Type);
  f("Addrs", s.Addrs);
  f("Password", s.Password, FieldKind::kSecret);
  f("PoolSize", s.PoolSize);
}

template <SectionOf<HTTP> S, class F>
void VisitFields(S& s, F&& f) {
  f("Host", s.Host);
  f("Port", s.Port);
  f("CertFile", s.CertFile);
  f("KeyFile", s.KeyFile);
  f("ShutdownTimeout", s.ShutdownTimeout);
  f("MaxContentLength", s.MaxContentLength);
  f("MaxLoggerLength", s.MaxLoggerLength);
}

template <SectionOf<Root> S, class F>
void VisitFields(S& s, F&& f) {
  f("UserName", s.UserName);
}

template <SectionOf<CORS> S, class F>
void VisitFields(S& s, F&& f) {
  f("Enable", s.Enable);
  f("AllowOrigins", s.AllowOrigins);
  f("AllowMethods", s.AllowMethods);
  f("AllowHeaders", s.AllowHeaders);
  f("AllowCredentials", s.AllowCredentials);
  // The same name appears in the Log list; the section keeps them apart, as "log.maxage" and
  // "cors.maxage" in the tree.
  f("MaxAge", s.MaxAge);
}

template <SectionOf<GZIP> S, class F>
void VisitFields(S& s, F&& f) {
  f("Enable", s.Enable);
  // The name is also the configuration key, matched as "excludedextentions". Changing its spelling
  // here would make files that use the present key lose the setting without an error.
  f("ExcludedExtentions", s.ExcludedExtentions);
  f("ExcludedPaths", s.ExcludedPaths);
}

template <SectionOf<RateLimiter> S, class F>
void VisitFields(S& s, F&& f) {
  f("Enable", s.Enable);
  f("Count", s.Count);
  f("RedisDB", s.RedisDB);
}

template <SectionOf<MQ> S, class F>
void VisitFields(S& s, F&& f) {
  // The section name is not stripped from the field name, so the full key is "mq.mqtype".
  f("MQType", s.MQType);
  f("TopicPrefix", s.TopicPrefix);
}

template <SectionOf<MQTT> S, class F>
void VisitFields(S& s, F&& f) {
  f("Host", s.Host);
  f("Port", s.Port);
  f("Username", s.Username);
  f("Password", s.Password, FieldKind::kSecret);
}

template <SectionOf<RabbitMQ> S, class F>
void VisitFields(S& s, F&& f) {
  f("Host", s.Host);
  f("Port", s.Port);
  f("Username", s.Username);
  f("Password", s.Password, FieldKind::kSecret);
  f("VHost", s.VHost);
  f("Exchange", s.Exchange);
  f("Queue", s.Queue);
}

template <SectionOf<JWTAuth> S, class F>
void VisitFields(S& s, F&& f) {
  f("Enable", s.Enable);
  f("SigningMethod", s.SigningMethod);
  f("SigningKey", s.SigningKey, FieldKind::kSecret);
  f("Expired", s.Expired);
  f("Store", s.Store);
  f("FilePath", s.FilePath);
  f("RedisDB", s.RedisDB);
  f("RedisPrefix", s.RedisPrefix);
}

template <SectionOf<config::API> S, class F>
void VisitFields(S& s, F&& f) {
  f("Schema", s.Schema);
  f("Host", s.Host);
  f("Timeout", s.Timeout);
}

template <SectionOf<Zeebe> S, class F>
void VisitFields(S& s, F&& f) {
  f("GatewayAddress", s.GatewayAddress);
  f("UsePlaintextConnection", s.UsePlaintextConnection);
}

// The root list. A field whose type has its own list above is decoded by the Decoder's Section
// overload, which visits that list in turn and extends the path, as in "Log.Level". A new section
// needs both its own list and an entry here.
template <SectionOf<Config> S, class F>
void VisitFields(S& s, F&& f) {
  f("RunMode", s.RunMode);
  f("PrintConfig", s.PrintConfig);
  f("Swagger", s.Swagger);
  f("FileServer", s.FileServer);
  f("SVG", s.SVG);
  f("FlowTypeName", s.FlowTypeName);
  f("Log", s.Log);
  f("Mongo", s.Mongo);
  f("Influx", s.Influx);
  f("Redis", s.Redis);
  f("HTTP", s.HTTP);
  f("Root", s.Root);
  f("CORS", s.CORS);
  f("GZIP", s.GZIP);
  f("RateLimiter", s.RateLimiter);
  f("MQ", s.MQ);
  f("MQTT", s.MQTT);
  f("RabbitMQ", s.RabbitMQ);
  f("JWTAuth", s.JWTAuth);
  f("API", s.API);
  f("Zeebe", s.Zeebe);
}

// True for the record types that have a field list above.
template <class T>
concept Section = requires(T& t) {
  // The variadic callback accepts calls with or without a kind. Types with no list, such as
  // strings and numbers, fail the requirement and go to the other Decode overloads.
  VisitFields(t, [](auto&&...) {});
};

}  // namespace sms::config
