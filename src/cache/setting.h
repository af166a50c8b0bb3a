// The project's system-settings record (table "setting"), one per project.
//
// The SMS node reads only Sms.AppKey and Sms.AppSecret; the other members are
// decoded and not used here. AppSecret, Email.Password, Wechat.Secret and
// Dingtalk.AppSecret are credentials: never log or show them.
//
// Thread safety: plain values; a Setting belongs to the job that read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/base/json.h"

namespace sms::cache {

struct GeneralIDName {
  std::string ID;
  std::string Name;
};

struct WarningKind {
  std::string ID;
  std::string Name;
  bool Alert = false;
  bool Handle = false;
};

struct WarningFilter {
  std::string ID;
  std::string Name;
  std::vector<GeneralIDName> Model;
  std::vector<GeneralIDName> Node;
};

struct WarningSetting {
  bool WarnTag = false;
  std::string Audio;
  std::vector<cache::WarningKind> WarningKind;
  std::vector<cache::WarningFilter> WarningFilter;
};

struct Email {
  std::string Host;
  std::int64_t Port = 0;
  std::string From;
  std::vector<std::string> To;
  std::string Password;  // secret
};

struct Wechat {
  std::string AppID;
  std::string Secret;  // secret
};

struct Dingtalk {
  std::string AgentID;
  std::string AppKey;
  std::string AppSecret;  // secret
};

// The sms section: the Alibaba Cloud access key pair.
struct Sms {
  std::string AppKey;
  std::string AppSecret;  // secret
};

struct ReceptionLoginPage {
  std::string ID;
  bool ShowCode = false;
};

struct LoginDuration {
  std::int64_t Time = 0;
};

struct LoginLimit {
  std::int64_t Count = 0;
  std::string Type;
};

struct NodeConfig {
  std::vector<GeneralIDName> NodeKind;
};

struct Setting {
  std::string ID;
  std::string Name;
  WarningSetting Warning;
  cache::Email Email;
  cache::Wechat Wechat;
  std::string PropTag;
  bool OnlineCheck = false;
  cache::Dingtalk Dingtalk;
  cache::Sms Sms;
  cache::ReceptionLoginPage ReceptionLoginPage;
  bool NotShowCode = false;
  bool NotShowCodeAdmin = false;
  cache::LoginDuration LoginDuration;
  cache::LoginLimit LoginLimit;
  cache::LoginLimit LoginLimitAdmin;
  cache::NodeConfig NodeConfig;
};

// Readers for sms::json (members matched by JSON name without regard to case).
void DecodeFields(json::FieldReader& r, GeneralIDName& v);
void DecodeFields(json::FieldReader& r, WarningKind& v);
void DecodeFields(json::FieldReader& r, WarningFilter& v);
void DecodeFields(json::FieldReader& r, WarningSetting& v);
void DecodeFields(json::FieldReader& r, Email& v);
void DecodeFields(json::FieldReader& r, Wechat& v);
void DecodeFields(json::FieldReader& r, Dingtalk& v);
void DecodeFields(json::FieldReader& r, Sms& v);
void DecodeFields(json::FieldReader& r, ReceptionLoginPage& v);
void DecodeFields(json::FieldReader& r, LoginDuration& v);
void DecodeFields(json::FieldReader& r, LoginLimit& v);
void DecodeFields(json::FieldReader& r, NodeConfig& v);
void DecodeFields(json::FieldReader& r, Setting& v);

}  // namespace sms::cache
