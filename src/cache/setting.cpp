#include "src/cache/setting.h"

namespace sms::cache {

void DecodeFields(json::FieldReader& r, GeneralIDName& v) { r.Field("id", v.ID).Field("name", v.Name); }

void DecodeFields(json::FieldReader& r, WarningKind& v) {
  r.Field("id", v.ID).Field("name", v.Name).Field("alert", v.Alert).Field("handle", v.Handle);
}

void DecodeFields(json::FieldReader& r, WarningFilter& v) {
  r.Field("id", v.ID).Field("name", v.Name).Field("model", v.Model).Field("node", v.Node);
}

void DecodeFields(json::FieldReader& r, WarningSetting& v) {
  r.Field("warnTag", v.WarnTag)
      .Field("audio", v.Audio)
      .Field("warningkind", v.WarningKind)
      .Field("warningfilter", v.WarningFilter);
}

void DecodeFields(json::FieldReader& r, Email& v) {
  r.Field("host", v.Host)
      .Field("port", v.Port)
      .Field("from", v.From)
      .Field("to", v.To)
      .Field("password", v.Password);
}

void DecodeFields(json::FieldReader& r, Wechat& v) { r.Field("appid", v.AppID).Field("secret", v.Secret); }

void DecodeFields(json::FieldReader& r, Dingtalk& v) {
  r.Field("agentid", v.AgentID).Field("appKey", v.AppKey).Field("appSecret", v.AppSecret);
}

void DecodeFields(json::FieldReader& r, Sms& v) {
  r.Field("appKey", v.AppKey).Field("appSecret", v.AppSecret);
}

void DecodeFields(json::FieldReader& r, ReceptionLoginPage& v) {
  r.Field("id", v.ID).Field("showCode", v.ShowCode);
}

void DecodeFields(json::FieldReader& r, LoginDuration& v) { r.Field("time", v.Time); }

void DecodeFields(json::FieldReader& r, LoginLimit& v) { r.Field("count", v.Count).Field("type", v.Type); }

void DecodeFields(json::FieldReader& r, NodeConfig& v) { r.Field("nodekind", v.NodeKind); }

void DecodeFields(json::FieldReader& r, Setting& v) {
  r.Field("id", v.ID)
      .Field("name", v.Name)
      .Field("warning", v.Warning)
      .Field("email", v.Email)
      .Field("wechat", v.Wechat)
      .Field("propTag", v.PropTag)
      .Field("onlineCheck", v.OnlineCheck)
      .Field("dingtalk", v.Dingtalk)
      .Field("sms", v.Sms)
      .Field("rectption_login_page", v.ReceptionLoginPage)
      .Field("notShowCode", v.NotShowCode)
      .Field("notShowCodeAdmin", v.NotShowCodeAdmin)
      .Field("loginDuration", v.LoginDuration)
      .Field("loginLimit", v.LoginLimit)
      .Field("loginLimitAdmin", v.LoginLimitAdmin)
      .Field("nodeconfig", v.NodeConfig);
}

}  // namespace sms::cache
