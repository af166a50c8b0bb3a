/*
 * Checks the signing chain from the inside out: percent-encoding of single bytes, the canonical
 * query, the string to sign and the final Base64 signature. Fixed nonces and timestamps make the
 * results reproducible, so whole strings can be compared. One test goes through
 * SignedSendSmsParams to cover the parameter set together with its signature, and another computes
 * the HMAC with OpenSSL directly and compares it with SignV1.
 */
#include "src/provider/signer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "src/provider/dispatch.h"

namespace sms::provider {
namespace {

TEST(PercentEncodeTest, EncodesEverythingButUnreservedBytes) {
  struct Case {
    const char* text;
    const char* encoded;
  };
  // Encoding works on bytes, so the one CJK character gives three escapes, one for each byte of
  // its UTF-8 form. A byte below 0x10 keeps its leading zero: \x01 becomes %01.
  const Case cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {" ", "%20"},
      {"*", "%2A"},
      {"+", "%2B"},
      {"/", "%2F"},
      {"=&", "%3D%26"},
      {"%", "%25"},
      {":,", "%3A%2C"},
      {"{\"a\":1}", "%7B%22a%22%3A1%7D"},
      {"短", "%E7%9F%AD"},
      {"\x7f\x01", "%7F%01"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.text), c.encoded) << c.text;
}

TEST(SignerTest, SendSmsVector) {
  Credentials credentials{"testid", "testsecret"};
  SendSmsRequest request{"13800000000", "阿里云短信测试", "SMS_154950909",
                         R"({"code":"1234","name":"A B*C~D"})"};
  Params params = SignedSendSmsParams(credentials, request, "cn-hangzhou",
                                      "45e25e9b-0a6f-4070-8c85-2956eda1b466", "2024-01-01T12:00:00Z");
  EXPECT_EQ(params.at("Signature"), "ICZEO4Vfec00LOJzG/05fuBn84g=");
  // Base64 text can contain "/", "+" and "=", which are not unreserved bytes, so the signature
  // itself must be encoded when it goes into a form body.
  EXPECT_EQ(PercentEncode(params.at("Signature")), "ICZEO4Vfec00LOJzG%2F05fuBn84g%3D");
  // Only the common parameters, the four business ones and the signature.
  std::vector<std::string> names;
  for (const auto& [name, value] : params) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"AccessKeyId", "Action", "Format", "PhoneNumbers", "RegionId",
                                             "SignName", "Signature", "SignatureMethod", "SignatureNonce",
                                             "SignatureVersion", "TemplateCode", "TemplateParam", "Timestamp",
                                             "Version"}));
  // The signature itself is never signed: re-signing the full set gives the same value.
  EXPECT_EQ(SignV1("POST", params, "testsecret"), params.at("Signature"));
}

TEST(SignerTest, DocumentationVector) {
  Params params = {
      {"AccessKeyId", "testid"},
      {"Action", "DescribeRegions"},
      {"Format", "XML"},
      {"SignatureMethod", "HMAC-SHA1"},
      {"SignatureNonce", "3ee8c1b8-83d3-44af-a94f-4e0ad82fd6cf"},
      {"SignatureVersion", "1.0"},
      {"Timestamp", "2016-02-23T12:46:24Z"},
      {"Version", "2014-05-26"},
  };
  // Values end up encoded twice: the colon in the timestamp becomes %3A in the canonical query,
  // and the percent sign of that escape then becomes %25, giving %253A.
  EXPECT_EQ(
      StringToSign("GET", params),
      "GET&%2F&AccessKeyId%3Dtestid%26Action%3DDescribeRegions%26Format%3DXML%26SignatureMethod%3DHMAC-SHA1"
      "%26SignatureNonce%3D3ee8c1b8-83d3-44af-a94f-4e0ad82fd6cf%26SignatureVersion%3D1.0%26Timestamp%3D2016-"
      "02-23T12%253A46%253A24Z%26Version%3D2014-05-26");
  EXPECT_EQ(SignV1("GET", params, "testsecret"), "OLcrmsQ3IzkiKvdnVGbjM+kS0oT=");
}

// Signings one after another on one thread, with keys of every kind of
// length (empty, short, one hash block, longer than a block, which HMAC
// hashes first), each match a one-shot HMAC: no key state carries over.
TEST(SignerTest, EachSigningUsesOnlyItsOwnKey) {
  const Params params = {{"Action", "SendSms"}, {"SignatureNonce", "n-1"}};
  const std::string message = StringToSign("POST", params);
  // The "&" adds one byte, so the HMAC keys are 1, 11, 64, 101 and again 11 bytes long; 64 is the
  // block size of SHA-1.
  for (const std::string& secret : {std::string(), std::string("testsecret"), std::string(63, 'k'),
                                    std::string(100, 'x'), std::string("testsecret")}) {
    SCOPED_TRACE(secret.size());
    const std::string key = secret + "&";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size);
    // A 20-byte SHA-1 digest needs 4 * ((20 + 2) / 3) = 28 Base64 characters. EVP_EncodeBlock also
    // writes a terminating NUL, which lands on the string's own terminator.
    std::string expected(4 * ((size + 2) / 3), '\0');
    expected.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), digest, static_cast<int>(size))));
    EXPECT_EQ(SignV1("POST", params, secret), expected);
  }
}

TEST(SignerTest, SortsNamesByByteOrderAndKeepsEmptyValues) {
  // Upper-case "B" (0x42) sorts before lower-case "a" (0x61), and the empty value still leaves
  // "b=" in the query.
  Params params = {{"b", ""}, {"B", "2"}, {"a", "x y"}};
  EXPECT_EQ(CanonicalQuery(params), "B=2&a=x%20y&b=");
  EXPECT_EQ(StringToSign("POST", params), "POST&%2F&B%3D2%26a%3Dx%2520y%26b%3D");
}

}  // namespace
}  // namespace sms::provider
