/*
 * Checks the send figures by registering them in a fresh registry, counting made-up outcomes and
 * reading the samples back. One test covers how refusal codes map to labels, the other how a
 * status maps to an outcome.
 */
#include "src/sms_node/send_metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/metrics_sample.h"

namespace sms::sms_node {
namespace {

using testsupport::Sample;

// Puts the code both in the message and in the error's own code field, as a refusal answered with
// HTTP 200; CountRefusal reads only the field.
Error Refused(const std::string& code) {
  return Error("SendSms refused: Code: " + code + ", Message: m, RequestId: r", ErrorKind::kReply)
      .Reached(Reach::kAnswered, 200, code);
}

// Refusals count under a documented Code, or under "other": never under a
// label value the provider made up, and never by what the text says.
TEST(SendMetrics, CountsRefusalsByDocumentedCodeOnly) {
  auto shared = std::make_shared<metrics::Registry>();
  auto registered = SendMetrics::Register(shared);
  ASSERT_TRUE(registered.ok()) << registered.error().message();
  (*registered)->CountRefusal(Refused("isv.MOBILE_NUMBER_ILLEGAL"));
  (*registered)->CountRefusal(Refused("isv.MOBILE_NUMBER_ILLEGAL"));
  (*registered)->CountRefusal(Refused("13800000001"));
  (*registered)
      ->CountRefusal(Error("SendSms failed: HTTP status 502, Message: bad gateway", ErrorKind::kReply)
                         .Reached(Reach::kAnswered, 502));
  // A Code quoted in the text alone is not the provider's answer.
  (*registered)->CountRefusal(Error("SendSms refused: Code: isv.MOBILE_NUMBER_ILLEGAL", ErrorKind::kReply));
  // The third error names this code only in its text, so the count stays at the two that carry it
  // as a field.
  EXPECT_EQ(Sample(*shared, R"(sms_send_refusals_total{code="isv.MOBILE_NUMBER_ILLEGAL"})"), 2);
  // Three fall through: the code not on the list, the 502 answer without a code, and the code
  // quoted in text only.
  EXPECT_EQ(Sample(*shared, R"(sms_send_refusals_total{code="other"})"), 3);
  // The unlisted code must not appear anywhere in the exported text, as a label or otherwise.
  EXPECT_EQ(shared->Render().find("13800000001"), std::string::npos);
}

TEST(SendMetrics, CountsSendsByOutcome) {
  auto shared = std::make_shared<metrics::Registry>();
  auto registered = SendMetrics::Register(shared);
  ASSERT_TRUE(registered.ok()) << registered.error().message();
  const SendMetrics& m = **registered;
  m.CountSend(OkStatus(), 0.01);
  m.CountSend(Refused("isv.BUSINESS_LIMIT_CONTROL"), 0.01);
  m.CountSend(Error("SendSms: request to x failed: Timeout was reached", ErrorKind::kTimeout), 0.01);
  m.CountSend(Error("SendSms: request to x failed: Couldn't connect to server", ErrorKind::kIO)
                  .Reached(Reach::kNotSent),
              0.01);
  EXPECT_EQ(Sample(*shared, R"(sms_sends_total{outcome="accepted"})"), 1);
  EXPECT_EQ(Sample(*shared, R"(sms_sends_total{outcome="refused"})"), 1);
  // The timeout and the failed connection both count here, as neither is a kReply error.
  EXPECT_EQ(Sample(*shared, R"(sms_sends_total{outcome="transport_error"})"), 2);
  EXPECT_EQ(Sample(*shared, R"(sms_send_refusals_total{code="isv.BUSINESS_LIMIT_CONTROL"})"), 1);
  // Each of the four requests was timed, whatever its outcome.
  EXPECT_EQ(Sample(*shared, "sms_send_duration_seconds_count"), 4);
}

}  // namespace
}  // namespace sms::sms_node
