// Reading a complete settings record with the shared JSON reader.
#include "src/cache/setting.h"

#include <gtest/gtest.h>

namespace sms::cache {
namespace {

constexpr const char* kFull = R"({
  "id": "s1", "name": "系统设置", "propTag": "tag", "onlineCheck": true,
  "warning": {"warnTag": true, "audio": "a.mp3",
              "warningkind": [{"id": "k1", "name": "high", "alert": true, "handle": false}],
              "warningfilter": [{"id": "f1", "name": "flt", "model": [{"id": "m1", "name": "M"}],
                                 "node": [{"id": "n1", "name": "N"}]}]},
  "email": {"host": "smtp.local", "port": 465, "from": "a@b", "to": ["c@d", "e@f"], "password": "pw"},
  "wechat": {"appid": "wx1", "secret": "ws"},
  "dingtalk": {"agentid": "ag", "appKey": "dk", "appSecret": "ds"},
  "sms": {"appKey": "LTAI-key", "appSecret": "sms-secret"},
  "rectption_login_page": {"id": "page", "showCode": true},
  "notShowCode": true, "notShowCodeAdmin": false,
  "loginDuration": {"time": 30},
  "loginLimit": {"count": 5, "type": "ip"},
  "loginLimitAdmin": {"count": 3, "type": "user"},
  "nodeconfig": {"nodekind": [{"id": "nk", "name": "NK"}]},
  "unknownMember": 1
})";

TEST(SettingTest, ReadsEveryMember) {
  Setting s;
  Status st = json::Unmarshal(kFull, s);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(s.ID, "s1");
  EXPECT_EQ(s.Name, "系统设置");
  EXPECT_EQ(s.PropTag, "tag");
  EXPECT_TRUE(s.OnlineCheck);
  EXPECT_TRUE(s.Warning.WarnTag);
  EXPECT_EQ(s.Warning.Audio, "a.mp3");
  ASSERT_EQ(s.Warning.WarningKind.size(), 1u);
  EXPECT_TRUE(s.Warning.WarningKind[0].Alert);
  ASSERT_EQ(s.Warning.WarningFilter.size(), 1u);
  EXPECT_EQ(s.Warning.WarningFilter[0].Model[0].Name, "M");
  EXPECT_EQ(s.Warning.WarningFilter[0].Node[0].ID, "n1");
  EXPECT_EQ(s.Email.Port, 465);
  EXPECT_EQ(s.Email.To, (std::vector<std::string>{"c@d", "e@f"}));
  EXPECT_EQ(s.Email.Password, "pw");
  EXPECT_EQ(s.Wechat.AppID, "wx1");
  EXPECT_EQ(s.Wechat.Secret, "ws");
  EXPECT_EQ(s.Dingtalk.AgentID, "ag");
  EXPECT_EQ(s.Dingtalk.AppSecret, "ds");
  EXPECT_EQ(s.Sms.AppKey, "LTAI-key");
  EXPECT_EQ(s.Sms.AppSecret, "sms-secret");
  EXPECT_EQ(s.ReceptionLoginPage.ID, "page");
  EXPECT_TRUE(s.ReceptionLoginPage.ShowCode);
  EXPECT_TRUE(s.NotShowCode);
  EXPECT_FALSE(s.NotShowCodeAdmin);
  EXPECT_EQ(s.LoginDuration.Time, 30);
  EXPECT_EQ(s.LoginLimit.Count, 5);
  EXPECT_EQ(s.LoginLimitAdmin.Type, "user");
  EXPECT_EQ(s.NodeConfig.NodeKind[0].Name, "NK");
}

TEST(SettingTest, MembersMatchWithoutRegardToCaseAndMissingOnesStay) {
  Setting s;
  s.Name = "kept";
  ASSERT_TRUE(json::Unmarshal(R"({"ID": "s2", "SMS": {"APPKEY": "k"}})", s).ok());
  EXPECT_EQ(s.ID, "s2");
  EXPECT_EQ(s.Sms.AppKey, "k");
  EXPECT_EQ(s.Name, "kept");
}

TEST(SettingTest, AMemberOfTheWrongKindIsTheReadersError) {
  struct Case {
    const char* text;
    const char* want;
  };
  for (const Case& tc :
       {Case{R"({"sms": "x"})", "json: cannot unmarshal string into field sms of type object"},
        Case{R"({"email": {"port": "465"}})",
             "json: cannot unmarshal string into field email.port of type int64"}}) {
    Setting s;
    EXPECT_EQ(json::Unmarshal(tc.text, s).message(), tc.want) << tc.text;
  }
}

}  // namespace
}  // namespace sms::cache
