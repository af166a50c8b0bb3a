/*
 * Runs short scripts through one Runtime, endless loops and unbounded growth included, and prints
 * each value or error; there are no expectations on the printed results.
 */
#include "service/flow/js/js.h"

#include <gtest/gtest.h>

namespace sms::flow::js {
namespace {

TEST(Smoke, Basic) {
  Runtime rt;
  for (const char* src : {"1+1", "", "hello world", "moment().format('YYYY')", "_.sum([1,2])", "({a:[1,2.5,null]})", "SMS_123", "13800000000", "while(true){}", "a=[];while(true)a.push({x:1})", "s='x';while(true)s+=s", "1+2"}) {
    auto r = rt.Evaluate(src);
    if (r.ok()) printf("%s => %s\n", src, r->dump().c_str());
    else printf("%s => ERROR %s\n", src, r.error().message().c_str());
  }
}

}  // namespace
}  // namespace sms::flow::js
