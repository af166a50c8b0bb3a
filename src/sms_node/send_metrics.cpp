/*
 * Registers the SMS counters and the duration histogram, then counts each request into them.
 * Register builds the struct, has RegisterSends create every labelled child up front, and hands
 * the result out as const, so that later counting only looks up and increments existing handles.
 * CountSend sorts a request's status into one outcome and passes refusals on to CountRefusal,
 * which picks the counter by the provider's code.
 */
#include "src/sms_node/send_metrics.h"

namespace sms::sms_node {
namespace {

// The Codes the provider documents for a refused SendSms request.
constexpr const char* kProviderCodes[] = {"isp.RAM_PERMISSION_DENY",
                                          "isp.SYSTEM_ERROR",
                                          "isv.ACCOUNT_ABNORMAL",
                                          "isv.ACCOUNT_NOT_EXISTS",
                                          "isv.AMOUNT_NOT_ENOUGH",
                                          "isv.BLACK_KEY_CONTROL_LIMIT",
                                          "isv.BUSINESS_LIMIT_CONTROL",
                                          "isv.DAY_LIMIT_CONTROL",
                                          "isv.DENY_IP_RANGE",
                                          "isv.DOMESTIC_NUMBER_NOT_SUPPORTED",
                                          "isv.EXTEND_CODE_ERROR",
                                          "isv.INVALID_JSON_PARAM",
                                          "isv.INVALID_PARAMETERS",
                                          "isv.MOBILE_COUNT_OVER_LIMIT",
                                          "isv.MOBILE_NUMBER_ILLEGAL",
                                          "isv.OUT_OF_SERVICE",
                                          "isv.PARAM_LENGTH_LIMIT",
                                          "isv.PARAM_NOT_SUPPORT_URL",
                                          "isv.PRODUCT_UN_SUBSCRIPT",
                                          "isv.PRODUCT_UNSUBSCRIBE",
                                          "isv.SMS_CONTENT_ILLEGAL",
                                          "isv.SMS_SIGN_ILLEGAL",
                                          "isv.SMS_SIGNATURE_ILLEGAL",
                                          "isv.SMS_SIGNATURE_SCENE_ILLEGAL",
                                          "isv.SMS_TEMPLATE_ILLEGAL",
                                          "isv.TEMPLATE_MISSING_PARAMETERS",
                                          "isv.TEMPLATE_PARAMS_ILLEGAL",
                                          "InvalidAccessKeyId.NotFound",
                                          "InvalidAccessKeyId.Inactive",
                                          "InvalidTimeStamp.Expired",
                                          "SignatureDoesNotMatch",
                                          "SignatureNonceUsed",
                                          "Throttling",
                                          "Throttling.User",
                                          "other"};

// Stops at the first registration that fails and returns its error, leaving m partly filled;
// Register then discards it.
Status RegisterSends(metrics::Registry& r, SendMetrics& m) {
  auto refusals =
      r.AddCounter("sms_send_refusals_total", "SMS requests the provider refused, by its Code.", {"code"});
  if (!refusals.ok()) return refusals.error();
  // Creating each child here fixes the set of label values and lets every code be exported before
  // its first refusal. The list must keep its "other" entry, because CountRefusal falls back to it
  // without a check.
  for (const char* code : kProviderCodes) {
    auto counter = refusals->WithLabels({code});
    if (!counter.ok()) return counter.error();
    m.refusals.emplace(code, *counter);
  }
  auto sends = r.AddCounter("sms_sends_total", "SMS requests by outcome.", {"outcome"});
  if (!sends.ok()) return sends.error();
  // Each step runs only while st is still ok, so the first error is the one returned at the end.
  Status st = metrics::Child(*sends, {"accepted"}, m.sends_accepted);
  if (st.ok()) st = metrics::Child(*sends, {"refused"}, m.sends_refused);
  if (st.ok()) st = metrics::Child(*sends, {"transport_error"}, m.sends_transport_error);
  if (st.ok()) st = metrics::Child(*sends, {"skipped_sent"}, m.sends_skipped_sent);
  if (st.ok())
    st = metrics::Child(r.AddHistogram("sms_send_duration_seconds", "Time of one SMS request.",
                                       metrics::ExponentialBounds(0.005, 2, 12)),
                        {}, m.send_duration);
  return st;
}

}  // namespace

Result<std::shared_ptr<const SendMetrics>> SendMetrics::Register(
    std::shared_ptr<metrics::Registry> registry) {
  auto m = std::make_shared<SendMetrics>();
  if (Status st = RegisterSends(*registry, *m); !st.ok()) return st.error();
  // Moved only after RegisterSends has used it; from here the struct owns a share of the registry
  // its handles point into.
  m->registry = std::move(registry);
  return std::shared_ptr<const SendMetrics>(std::move(m));
}

// Needs a struct that came from Register, since the optional handles are dereferenced without a
// check. Skipped sends are not counted here: sends_skipped_sent has no part in this method.
void SendMetrics::CountSend(const Status& sent, double seconds) const {
  // Observed before the outcome is examined, so the histogram's count covers accepted, refused and
  // failed requests alike.
  send_duration->Observe(seconds);
  if (sent.ok()) return sends_accepted->Inc();
  // Only a kReply error is a refusal. A timeout, for example, adds one to transport_error and
  // leaves the refusal counters alone.
  if (!sent.error().Is(ErrorKind::kReply)) return sends_transport_error->Inc();
  sends_refused->Inc();
  CountRefusal(sent.error());
}

void SendMetrics::CountRefusal(const Error& refusal) const {
  // Looks up the code carried by the error, not its message text. A code outside the list, or none
  // at all, lands on "other", so provider input cannot create new label values.
  auto counter = refusals.find(refusal.peer_code());
  (counter != refusals.end() ? counter : refusals.find("other"))->second.Inc();
}

}  // namespace sms::sms_node
