// Fuzzes TemplateVariableFlowBytes. Input: a template string, a zero byte,
// then the variables as JSON (a fixed set when absent or invalid). Platform
// requests fail at once (no network); scripts run with a short time bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/api/client.h"
#include "src/flow/document.h"
#include "src/flow/template.h"
#include "src/script/script.h"

namespace {

using namespace sms;
using api::Dest;
using api::Headers;

// A platform that is never reachable: every operation fails.
class OfflineClient final : public api::Client {
 public:
  Result<api::AuthToken> FindToken(const std::string&) override { return Error("offline"); }
  Status Get(const Context&, const std::string&, api::Headers&, api::Dest) override {
    return Error("offline");
  }
  Result<api::Reply> GetResp(const Context&, const std::string&, api::Headers&, api::Dest) override {
    return Error("offline");
  }
  Status Post(const Context&, const std::string&, api::Headers&, const json::Value&, api::Dest) override {
    return Error("offline");
  }
  Result<api::Reply> PostResp(const Context&, const std::string&, api::Headers&, const json::Value&,
                              api::Dest) override {
    return Error("offline");
  }
  Status Delete(const Context&, const std::string&, api::Headers&, api::Dest) override {
    return Error("offline");
  }
  Result<api::Reply> DeleteResp(const Context&, const std::string&, api::Headers&, api::Dest) override {
    return Error("offline");
  }
  Status Put(const Context&, const std::string&, api::Headers&, const json::Value&, api::Dest) override {
    return Error("offline");
  }
  Result<api::Reply> PutResp(const Context&, const std::string&, api::Headers&, const json::Value&,
                             api::Dest) override {
    return Error("offline");
  }
  Status Patch(const Context&, const std::string&, api::Headers&, const json::Value&, api::Dest) override {
    return Error("offline");
  }
  Result<api::Reply> PatchResp(const Context&, const std::string&, api::Headers&, const json::Value&,
                               api::Dest) override {
    return Error("offline");
  }
// Expands to one failing override for each row of the operation table, so a row added there needs
// no edit here for the class to stay concrete. The macro must accept the four columns of a row,
// though it uses just the shape, which selects the parameter list, and the name.
#define SMS_FUZZ_OFFLINE(shape, name, method, format) \
  Status name(SMS_API_PARAMS_##shape) override { return Error("offline"); }
  SMS_API_OPERATIONS(SMS_FUZZ_OFFLINE)
#undef SMS_FUZZ_OFFLINE
  api::CodeStatus FindFlowTaskById(SMS_API_PARAMS_ID) override { return {400, Error("offline")}; }
  Result<std::string> DriverConfig(const Context&, api::Headers&, const std::string&,
                                   const std::string&) override {
    return Error("offline");
  }
  // Operations that report a CodeStatus need a number beside the error; 400 is also what the real
  // client gives when it cannot build the URL.
  api::CodeStatus FindProjectQuery(const Context&, api::Headers&, std::chrono::milliseconds,
                                   const json::Value&, api::Dest) override {
    return {400, Error("offline")};
  }
};

// The paths worth trying against this set include a.b style steps into "o", an index into the list
// under "k", the "#$u" record, a null and a number too large for a 64-bit integer (1e21). The text
// must stay valid JSON, since its parse result is dereferenced without a test.
const char* const kVariables =
    R"({"#project":"p1","a":42,"s":"text","o":{"k":[1,{"x":"y"}]},"#$u":{"id":"u1","_tableName":"user"},)"
    R"("n":null,"big":1e21,"lt":"<&>"})";

}  // namespace

namespace {
script::Runtime& FuzzRuntime() {
  // Built on the first call and kept for the whole process, so that inputs share one runtime
  // instead of paying for a new one each time.
  static script::Runtime* runtime = [] {
    script::Options options;
    // Keeps an input that turns into an endless loop, such as while(true){}, from stalling the
    // run.
    options.timeout = std::chrono::milliseconds(200);
    return new script::Runtime(options);
  }();
  return *runtime;
}
}  // namespace

// Builds the runtime before the first input, so its construction is not part of the time of any
// input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzRuntime();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static OfflineClient client;
  static const std::string fixed_document = *flow::WriteVariableDocument(*json::Parse(kVariables));
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t split = input.find('\0');
  // Without a zero byte `split` is npos and substr takes the whole input as the template.
  std::string_view text = input.substr(0, split);
  std::string document = fixed_document;
  if (split != std::string_view::npos) {
    // Only an object replaces the fixed variables; a list, a number or broken JSON after the zero
    // byte leaves them in place, so the template part is still exercised.
    if (auto variables = json::Parse(input.substr(split + 1)); variables.ok() && variables->is_object()) {
      document = *flow::WriteVariableDocument(*variables);
    }
  }
  // The result is dropped: an error is a normal outcome here, and what counts is that the call
  // returns.
  const flow::Templating templating{client, FuzzRuntime()};
  (void)flow::TemplateVariableFlowBytes(Context::Background(), templating, text, document);
  return 0;
}
