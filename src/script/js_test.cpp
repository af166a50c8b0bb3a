// Script evaluation: completion values and their export, isolation between
// evaluations and threads, the time and memory bounds, and `require`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "src/config/environment.h"
#include "src/script/internal/literals.h"
#include "src/script/internal/shortcut.h"
#include "src/script/script.h"
#include "tests/support/metrics_sample.h"
#include "tests/support/process.h"

namespace sms::script {
namespace {

using json::Value;
using std::chrono::milliseconds;

std::string ErrorOf(const Result<Value>& r) { return r.ok() ? "ok: " + r->dump() : r.error().message(); }

Runtime& Shared() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

struct ValueCase {
  const char* script;
  Value expected;
};

TEST(JsEvaluate, CompletionValuesAreExported) {
  const ValueCase cases[] = {
      {"1+1", 2},
      {"true", true},
      {"13800000000", 13800000000LL},
      {"1.5", 1.5},
      {"2**53", 9007199254740992LL},
      {"2**53 + 2", 9007199254740994.0},
      {"'a' + 'b'", "ab"},
      {"", nullptr},
      {"   ", nullptr},
      {"null", nullptr},
      {"undefined", nullptr},
      {"var x = 1", nullptr},
      {"[1, 'a', null, undefined, [true]]", Value::array({1, "a", nullptr, nullptr, Value::array({true})})},
      {"[1,,3]", Value::array({1, nullptr, 3})},
      {"({b: 1, a: {c: 'x'}})", {{"a", {{"c", "x"}}}, {"b", 1}}},
      {"Object.defineProperty({a: 1}, 'hidden', {value: 2, enumerable: false})", {{"a", 1}}},
      {"Object.create({inherited: 1})", Value::object()},
      {"({[Symbol('s')]: 1, k: Symbol('v')})", {{"k", nullptr}}},
      {"'\\u00e9\\u4e2d'", "\xC3\xA9\xE4\xB8\xAD"},
      {"'\\ud800'", "\xEF\xBF\xBD"},
      {"_.sum([1, 2])", 3},
      {"_.map([1, 2], x => x * 2)", Value::array({2, 4})},
      {"moment('2020-01-02').format('YYYY/MM/DD')", "2020/01/02"},
      {"moment.locale()", "en"},
      {"typeof module + typeof exports + typeof require", "undefinedundefinedfunction"},
      {"'use strict'; undeclared = 5", 5},  // no directive after the libraries' statements
      {"--> a comment at the start of a line\n7", 7},
      {"let [a, b] = [1, 2]; `${a + b}`", "3"},
      // asm.js runs as plain JavaScript; WebAssembly is not there.
      {"(function (stdlib) { 'use asm'; var imul = stdlib.Math.imul; function f(x) { x = x | 0; "
       "return imul(x, 3) | 0; } return { f: f }; })(globalThis).f(14)",
       42},
      {"typeof WebAssembly", "undefined"},
  };
  for (const auto& c : cases) {
    auto r = Shared().Evaluate(c.script);
    ASSERT_TRUE(r.ok()) << c.script << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.script;
    EXPECT_EQ(r->type(), c.expected.type()) << c.script;
  }
}

TEST(JsEvaluate, CurrentYearFromMoment) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  auto r = Shared().Evaluate("moment().format('YYYY')");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, std::to_string(local.tm_year + 1900));
}

TEST(JsEvaluate, ScriptErrorsCarryTheInterpretersText) {
  const std::pair<const char*, const char*> cases[] = {
      {"hello world", "SyntaxError: Unexpected identifier"},
      {"SMS_123", "ReferenceError: SMS_123 is not defined"},
      {"throw new TypeError('bad')", "TypeError: bad"},
      {"throw 42", "42"},
      {"#!/bin/sh", "SyntaxError"},
      {"x = {}; x.self = x; x", "contains itself"},
      {"a = {}; for (let i = 0; i < 600; i++) a = [a]; a", "nested too deeply"},
      {"({get boom() { throw new Error('getter') }})", "Error: getter"},
      {"new ArrayBuffer(2 ** 30)", "RangeError: Array buffer allocation failed"},
      {"function f() { f() } f()", "RangeError: Maximum call stack size exceeded"},
  };
  for (const auto& [script, text] : cases) {
    auto r = Shared().Evaluate(script);
    ASSERT_FALSE(r.ok()) << script << " gave " << r->dump();
    EXPECT_NE(r.error().message().find(text), std::string::npos) << script << ": " << r.error().message();
  }
}

// Each pair: the first script changes something, the second must not see it.
TEST(JsIsolation, NothingCarriesOverBetweenEvaluations) {
  const std::tuple<const char*, const char*, Value> cases[] = {
      {"globalThis.leak = 1", "typeof leak", "undefined"},
      {"var declared = 1", "typeof declared", "undefined"},
      {"let lexical = 1", "typeof lexical", "undefined"},
      {"Array.prototype.extra = 1", "[].extra", nullptr},
      {"Object.prototype.polluted = 'yes'", "({}).polluted", nullptr},
      {"moment.fn.format = () => 'hacked'", "moment.utc(0).format('YYYY')", "1970"},
      {"moment.defineLocale('xx', {}); moment.locale('xx')", "moment.locale()", "en"},
      {"_.sum = () => 42", "_.sum([1, 2])", 3},
      {"_.mixin({extraFn: () => 1}); 0", "typeof _.extraFn", "undefined"},
      {"delete globalThis._; delete globalThis.moment", "typeof _ + typeof moment", "functionfunction"},
      {"_ = 5", "typeof _", "function"},
      {"JSON.parse = () => 0", "JSON.parse('1')", 1},
      {"globalThis.require = null", "typeof require", "function"},
      {"_.uniqueId()", "_.uniqueId()", "1"},
      {"Promise.resolve().then(() => { globalThis.late = 1 }); 0", "typeof late", "undefined"},
  };
  for (const auto& [change, check, expected] : cases) {
    ASSERT_TRUE(Shared().Evaluate(change).ok()) << change;
    auto r = Shared().Evaluate(check);
    ASSERT_TRUE(r.ok()) << check << ": " << r.error().message();
    EXPECT_EQ(*r, expected) << change << " / " << check;
  }
}

TEST(JsIsolation, ThreadsDoNotSeeEachOthersGlobals) {
  constexpr int kThreads = 4, kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRounds; ++i) {
        std::string mine = "t" + std::to_string(t);
        auto r = Shared().Evaluate("var seen = Object.keys(globalThis).filter(k => /^t\\d$/.test(k));" +
                                   ("globalThis." + mine + " = 1;") + "seen.length");
        if (!r.ok() || *r != 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// A script that does not compile, or is one identifier naming no global, is
// answered without a context of its own; its outcome must be the one a run
// gives. "\n;" after a script keeps its meaning but makes it run.
TEST(JsEvaluate, ScriptsAnsweredWithoutRunningMatchARun) {
  const std::pair<const char*, const char*> cases[] = {
      {"SMS_154950909", "ReferenceError: SMS_154950909 is not defined (line 1)"},
      {"\xE8\xAE\xB0\xE5\xBD\x95\xE9\x80\x89\xE6\x8B\xA9",  // 记录选择
       "ReferenceError: \xE8\xAE\xB0\xE5\xBD\x95\xE9\x80\x89\xE6\x8B\xA9 is not defined (line 1)"},
      {"$x", "ReferenceError: $x is not defined (line 1)"},
      {"let", "ReferenceError: let is not defined (line 1)"},
      {"arguments", "ReferenceError: arguments is not defined (line 1)"},
      {"a\xE2\x80\x8D", "ReferenceError: a\xE2\x80\x8D is not defined (line 1)"},  // joiner inside a name
      {"x\xC2\xA0", "ReferenceError: x is not defined (line 1)"},                  // trailing no-break space
      {"x\xE3\x80\x80y", "SyntaxError: Unexpected identifier (line 1)"},           // ideographic space
      {"toString", "ok: {}"},
      {"Infinity", "ok: null"},
      {"undefined", "ok: null"},
      {"debugger", "ok: null"},
      {"true", "ok: true"},
      {"1e3", "ok: 1000"},
      {"this", "contains itself"},
      {"{\"device\":\"pump-7\"}", "SyntaxError: Unexpected token ':' (line 1)"},
      {"a\nb c", "SyntaxError: Unexpected identifier (line 2)"},
      {"\xE8\xAE\xBE\xE5\xA4\x87pump-7\xE5\x91\x8A\xE8\xAD\xA6", "SyntaxError: Invalid or unexpected token"},
  };
  for (const auto& [script, text] : cases) {
    std::string answered = ErrorOf(Shared().Evaluate(script));
    std::string run = ErrorOf(Shared().Evaluate(std::string(script) + "\n;"));
    EXPECT_NE(answered.find(text), std::string::npos) << script << ": " << answered;
    EXPECT_EQ(answered, run) << script;
  }
}

// The service answers some scripts itself; each answer must be the one an
// evaluator gives, byte for byte. Every case is asked of a runtime that
// answers in the service and of one that always asks an evaluator, and the
// cases the service decides are checked to be decided there.
TEST(JsEvaluate, AnswersGivenInTheServiceAreTheEvaluators) {
  Runtime here;
  Options always_ask;
  always_ask.answer_in_service = false;
  Runtime there(always_ask);
  ASSERT_TRUE(here.Evaluate("1").ok());  // an evaluator started and reported its global names
  auto globals = here.global_names();
  ASSERT_NE(globals, nullptr);
  for (const char* name : {"moment", "_", "require", "Object", "undefined", "globalThis"})
    EXPECT_TRUE(globals->contains(name)) << name;
  const struct {
    const char* script;
    bool decided_here;
  } cases[] = {
      {"SMS_154950909", true},
      {"\xE8\xAE\xB0\xE5\xBD\x95\xE9\x80\x89\xE6\x8B\xA9", true},  // 记录选择
      {"\xE5\xB9\xB3\xE5\x8F\xB0\xE9\x80\x9A\xE7\x9F\xA5", true},  // 平台通知
      {"u1", true},
      {"$x", true},
      {"_x1", true},
      {"momentx", true},
      {"{\"device\":\"pump-7\"}", true},
      {"{\"a\":1}", true},
      {"{\"\":1}", true},
      {"{\"a\":\"unterminated", true},
      {"{\"a\":#", true},
      {"{\"a\":\n}", true},
      {"{\"\xE8\xAE\xBE\xE5\xA4\x87\":\"\xE6\xB3\xB5\"}", true},  // {"设备":"泵"}
      {"moment", false},
      {"_", false},
      {"require", false},
      {"Object", false},
      {"undefined", false},
      {"NaN", false},
      {"let", false},
      {"this", false},
      {"true", false},
      {"await", false},
      {"eval", false},
      {"arguments", false},
      {"1abc", false},
      {"a b", false},
      {"\xEF\xBD\x81", false},  // a fullwidth letter
      {"x\xC2\xA0", false},
      {"a\xE2\x80\x8D", false},
      {"{\"a\\n\":1}", false},
      {"{ \"a\":1}", false},
      {"{\"a\" :1}", false},
      {"{\"a\"}", false},
      {"{\"a\xE2\x80\xA8\":1}", false},
      {"", false},
      {"hello world", false},
  };
  for (const auto& c : cases) {
    auto decided = internal::AnswerWithoutRunning(c.script, *globals);
    EXPECT_EQ(decided.has_value(), c.decided_here) << c.script;
    const std::string evaluators = ErrorOf(there.Evaluate(c.script));
    EXPECT_EQ(ErrorOf(here.Evaluate(c.script)), evaluators) << c.script;
    if (decided) {
      EXPECT_EQ(decided->message(), evaluators) << c.script;
    }
  }
}

// Texts of literals and operators only run in one context each evaluator
// keeps for them. They are told from every other text by what they contain,
// and give what a fresh context gives: values, thrown errors and texts that
// do not compile alike.
TEST(JsEvaluate, TextsOfLiteralsOnlyGiveWhatAFreshContextGives) {
  Runtime shared;
  Options fresh_only;
  fresh_only.literals_share_a_context = false;
  Runtime fresh(fresh_only);
  const struct {
    const char* script;
    bool literals_only;
  } cases[] = {
      {"'SMS_' + 13800000000", true},
      {"\"SMS_\" + (154950900 + 9)", true},
      {"(12 + 30) * 1.5", true},
      {"\"\xE5\xBC\xA0\xE4\xB8\x89\" + \"\xE5\x85\x88\xE7\x94\x9F\"", true},  // "张三" + "先生"
      {"'a\\'b' + \"c\\\"d\" + 'e\\\\'", true},
      {"0.1 + 0.2", true},
      {"1 / 0", true},
      {"2 ** 53 + 1", true},
      {"1 < 2 ? 'yes' : 'no'", true},
      {"'x' - 1", true},
      {"('x')()", true},  // throws
      {"1 +", true},      // does not compile
      {"1 = 2", true},    // an early error
      {"/1/", true},
      {"1 <!-- 2", true},
      {"", true},
      {"x = 1", false},
      {"this", false},
      {"[1, 2]", false},
      {"({})", false},
      {"1e3", false},
      {"0x10", false},
      {"`a`", false},
      {"'a'.length", false},
      {"'a'['length']", false},
      {"'unterminated", false},
      {"'a\\", false},
      {"'a\nb'", false},
      {"1; 2", false},
      {"$", false},
      {"_", false},
      {"\\u0061", false},
      {"1 +\xC2\xA0"
       "2",
       false},  // a no-break space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::IsLiteralsOnly(c.script), c.literals_only) << c.script;
    EXPECT_EQ(ErrorOf(shared.Evaluate(c.script)), ErrorOf(fresh.Evaluate(c.script))) << c.script;
  }
  // Run again after all the others, in the same shared context.
  EXPECT_EQ(ErrorOf(shared.Evaluate("'SMS_' + 13800000000")), "ok: \"SMS_13800000000\"");
}

// Texts an evaluator answered without running are answered from memory the
// next time, with the same text; answers that depend on more than the text
// are not kept.
TEST(JsEvaluate, AnswersWithoutARunAreRemembered) {
  Runtime runtime;
  const std::string broken = "x y " + std::to_string(::getpid());  // does not compile
  const std::string first = ErrorOf(runtime.Evaluate(broken));
  EXPECT_EQ(first.rfind("SyntaxError: ", 0), 0u) << first;
  auto idle = runtime.idle_evaluators();
  ASSERT_FALSE(idle.empty());
  for (int pid : idle) ASSERT_EQ(::kill(pid, SIGSTOP), 0);  // no evaluator could answer now
  EXPECT_EQ(ErrorOf(runtime.Evaluate(broken)), first);
  for (int pid : idle) ASSERT_EQ(::kill(pid, SIGCONT), 0);
  // A script that throws a SyntaxError when it runs is run every time.
  const std::string thrown = "throw new SyntaxError('at ' + Date.now() + Math.random())";
  EXPECT_NE(ErrorOf(runtime.Evaluate(thrown)), ErrorOf(runtime.Evaluate(thrown)));
}

// Scripts that do not name `moment`, `_` or `require` start without the
// libraries and are run again with them once they reach one; whichever way a
// script takes, it must see what a script naming them sees.
TEST(JsLibraries, ScriptsReachingThemIndirectlySeeTheSameGlobals) {
  const ValueCase reached[] = {
      {"globalThis['mo' + 'ment'].utc(0).year()", 1970},
      {"globalThis['\\u005f'].sum([1, 2])", 3},
      {"eval('mom' + 'ent.utc(0).year()')", 1970},
      {"Object.getOwnPropertyDescriptor(globalThis, 'mo' + 'ment').writable", true},
      {"typeof globalThis['re' + 'quire']", "function"},
      {"globalThis.runs = (globalThis.runs || 0) + 1; globalThis['mo' + 'ment']; runs", 1},
      {"'mo' + 'ment' in globalThis", true},
      // Naming one library starts in a context holding only that one.
      {"moment.utc(0).year() + globalThis['\\u005f'].sum([1, 2])", 1973},
      {"_.sum([1]) + eval('mom' + 'ent').utc(0).year()", 1971},
      {"moment.utc(0).year() + (typeof globalThis['_'])", "1970function"},
      {"_.sum([1]) + String('mo' + 'ment' in globalThis)", "1true"},
      {"typeof moment + typeof require", "functionfunction"},
      {"typeof _ + typeof require", "functionfunction"},
      {"globalThis.runs = (globalThis.runs || 0) + 1; void moment; globalThis['_']; runs", 1},
  };
  for (const auto& c : reached) {
    auto r = Shared().Evaluate(c.script);
    ASSERT_TRUE(r.ok()) << c.script << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.script;
  }
  // Each script against the same script run after naming the libraries.
  const char* const reflective[] = {
      "Object.keys(globalThis).join()",
      "Object.getOwnPropertyNames(globalThis).join()",
      ("JSON.stringify(Object.getOwnPropertyDescriptors(globalThis), (k, v) => typeof v == 'function' ? 'f' "
       ": v)"),
      "globalThis",
  };
  for (const char* script : reflective) {
    auto named = Shared().Evaluate(std::string("void [moment, _, require];\n") + script);
    for (const char* start : {"", "void moment;\n", "void _;\n"}) {
      auto started = Shared().Evaluate(start + std::string(script));
      EXPECT_EQ(ErrorOf(started), ErrorOf(named)) << start << script;
    }
  }
}

// Runaway scripts: each is stopped, reported as an error, and the runtime
// serves the next evaluation. Bounds are small so that the test stays short;
// the check on elapsed time is generous (the bound, not the speed, is tested).
TEST(JsBounds, RunawayScriptsAreStoppedAndTheNextEvaluationWorks) {
  Options options;
  options.timeout = milliseconds(300);
  options.heap_limit_bytes = 32u << 20;
  options.array_buffer_limit_bytes = 8u << 20;
  Runtime runtime(options);
  struct Bomb {
    const char* name;
    const char* script;
    const char* error;
  };
  const Bomb bombs[] = {
      {"endless loop", "while (true) {}", "ran longer than 300 ms"},
      {"object bomb", "var a = []; for (;;) a.push({x: a.length, y: [1, 2, 3]})", "script stopped"},
      {"string bomb", "var a = []; for (let i = 0;; i++) a.push(('x'.repeat(1 << 20) + i).toUpperCase())",
       "script stopped"},
      {"array-element bomb", "var a = []; for (let i = 0;; i++) a[i] = i + 0.5", "script stopped"},
      {"doubling string", "var s = 'x'; for (;;) s += s", "RangeError: Invalid string length"},
      {"buffer bomb", "var a = []; for (;;) a.push(new ArrayBuffer(1 << 20))",
       "Array buffer allocation failed"},
      {"endless microtasks", "(function f() { Promise.resolve().then(f) })(); while (true) {}", "ran longer"},
      {"endless getter", "({get x() { for (;;) {} }})", "ran longer than 300 ms"},
      // built-ins that run on past a stop request, or give up on a size check
      {"filled huge array", "new Array(1e8).fill(0)", "script stopped"},
      {"array from huge length", "Array.from({length: 1e8})", "script stopped"},
      {"keys of a huge string", "Object.keys('x'.repeat(2 ** 28))", "script stopped"},
      {"split of a huge string", "'x'.repeat(2 ** 28).split('')", "script stopped"},
      {"matches in a huge string", "'x'.repeat(2 ** 28).match(/x/g)", "script stopped"},
      // the run without the libraries and the one with them share the bound
      {"slow, then a library",
       "var end = Date.now() + 200; while (Date.now() < end); globalThis['mo' + 'ment']",
       "ran longer than 300 ms"},
  };
  for (const auto& bomb : bombs) {
    auto start = std::chrono::steady_clock::now();
    auto r = runtime.Evaluate(bomb.script);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_NE(ErrorOf(r).find(bomb.error), std::string::npos) << bomb.name << ": " << ErrorOf(r);
    EXPECT_LT(elapsed, std::chrono::seconds(10)) << bomb.name;
    auto next = runtime.Evaluate("_.sum([1, 2]) + moment.utc(0).year()");
    ASSERT_TRUE(next.ok()) << bomb.name << ": " << next.error().message();
    EXPECT_EQ(*next, 1973) << bomb.name;
  }
}

class JsRequire : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "node_modules";
    Write(root_ / "mod.js", "module.exports = {v: 7};");
    Write(root_ / "counter.js", "exports.n = (exports.n || 0) + 1;");
    Write(root_ / "data.json", R"({"k": "json"})");
    Write(root_ / "pkg" / "package.json", R"({"main": "lib/main.js"})");
    Write(root_ / "pkg" / "lib" / "main.js",
          "module.exports = require('./helper').v + require('../../mod').v;");
    Write(root_ / "pkg" / "lib" / "helper.js", "exports.v = 1;");
    Write(root_ / "escape.js", "module.exports = require('../outside');");
    Write(root_ / "cyc_a.js", "exports.a = 1; exports.b = require('./cyc_b').b;");
    Write(root_ / "cyc_b.js", "exports.b = require('./cyc_a').a + 1;");
    Write(dir_.path() / "outside.js", "module.exports = 'secret';");
    std::filesystem::create_symlink(dir_.path() / "outside.js", root_ / "link.js");
    Options options;
    options.module_dir = root_;
    runtime_ = std::make_unique<Runtime>(options);
  }

  static void Write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  testsupport::TempDir dir_{"sms-js-require"};
  std::filesystem::path root_;
  std::unique_ptr<Runtime> runtime_;
};

TEST_F(JsRequire, LoadsModulesFromTheModuleDirectory) {
  const ValueCase cases[] = {
      {"require('mod').v", 7},
      {"require('./mod.js').v", 7},
      {"require('data').k", "json"},
      {"require('pkg')", 8},
      {"require('mod') === require('./mod')", true},
      {"require('counter').n", 1},  // a fresh registry each time: the module runs again
      {"require('counter').n", 1},
      {"require('cyc_a').b", 2},
  };
  for (const auto& c : cases) {
    auto r = runtime_->Evaluate(c.script);
    ASSERT_TRUE(r.ok()) << c.script << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.script;
  }
}

TEST_F(JsRequire, RefusesEverythingOutsideTheModuleDirectory) {
  const std::pair<std::string, const char*> cases[] = {
      {"require('/etc/passwd')", "only modules inside the module directory"},
      {"require('" + (dir_.path() / "outside.js").string() + "')",
       "only modules inside the module directory"},
      {"require('../outside')", "only modules inside the module directory"},
      {"require('pkg/../mod')", "only modules inside the module directory"},
      {"require('escape')", "Cannot find module '../outside'"},
      {"require('link')", "Cannot find module 'link'"},
      {"require('fs')", "Cannot find module 'fs'"},
      {"require('child_process')", "Cannot find module 'child_process'"},
      {"require('missing')", "Cannot find module 'missing'"},
      {"require(5)", "TypeError: require: the module name must be a string"},
  };
  for (const auto& [script, text] : cases) {
    auto r = runtime_->Evaluate(script);
    EXPECT_NE(ErrorOf(r).find(text), std::string::npos) << script << ": " << ErrorOf(r);
  }
}

TEST(JsRuntime, EvaluatorsAreReusedAndRetiredAfterTheHeapLimit) {
  Options options;
  options.heap_limit_bytes = 32u << 20;
  options.timeout = milliseconds(5000);
  Runtime runtime(options);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(runtime.Evaluate("1").ok());
  EXPECT_EQ(runtime.evaluators_started(), 1u);
  auto r = runtime.Evaluate("var a = []; for (;;) a.push({x: 1})");
  EXPECT_NE(ErrorOf(r).find("used more than 32 MB of heap"), std::string::npos) << ErrorOf(r);
  ASSERT_TRUE(runtime.Evaluate("1").ok());
  EXPECT_EQ(runtime.evaluators_started(), 2u);
}

// Threads beyond the most evaluators wait for one; none is started for them.
// A wait that outlasts the caller's bound is no fault of the script.
TEST(JsRuntime, EvaluatorsAreCappedAndCallersBeyondTheCapWait) {
  Options options;
  options.max_evaluators = 1;
  options.timeout = milliseconds(5000);
  Runtime runtime(options);
  EXPECT_EQ(runtime.max_evaluators(), 1u);
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&runtime, &answered, i] {
      auto r = runtime.Evaluate("var t = Date.now(); while (Date.now() - t < 50); " + std::to_string(i));
      if (r.ok() && *r == i) ++answered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 4);
  EXPECT_EQ(runtime.evaluators_started(), 1u);

  std::thread busy(
      [&runtime] { (void)runtime.Evaluate("var t = Date.now(); while (Date.now() - t < 1500);"); });
  std::this_thread::sleep_for(milliseconds(300));  // the one evaluator is taken
  auto waited = runtime.Evaluate("1 + 1", milliseconds(200));
  busy.join();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(waited.error().message(), "no script evaluator became free within 200 ms");
  EXPECT_EQ(runtime.evaluators_started(), 1u);
}

// Loads the environment record from `values` alone.
void UseEnvironment(std::map<std::string, std::string> values) {
  static_cast<void>(config::LoadEnvironment(config::LookupIn(std::move(values))));
}

TEST(JsRuntime, EvaluatorCountFromTheEnvironment) {
  struct Case {
    const char* value;
    std::size_t expected;  // 0: refused
  } cases[] = {{"1", 1}, {"256", 256}, {"0", 0}, {"257", 0}, {"-1", 0}, {"2x", 0}, {"", 0}};
  for (const auto& c : cases) {
    UseEnvironment({{"SMS_SCRIPT_EVALUATORS", c.value}});
    auto options = OptionsFromEnvironment();
    UseEnvironment({});
    if (*c.value == 0) {  // unset or empty: the machine's cores
      ASSERT_TRUE(options.ok());
      EXPECT_EQ(options->max_evaluators, 0u);
      EXPECT_GE(Runtime(*options).max_evaluators(), 2u);
    } else if (c.expected == 0) {
      EXPECT_EQ(options.ok() ? "accepted" : options.error().message(),
                std::string("SMS_SCRIPT_EVALUATORS \"") + c.value +
                    "\" is not a number of evaluators from 1 to 256");
    } else {
      ASSERT_TRUE(options.ok()) << c.value;
      EXPECT_EQ(options->max_evaluators, c.expected);
    }
  }
}

TEST(JsRuntime, OptionsFromTheEnvironment) {
  struct Case {
    const char* timeout;
    long long expected_ms;  // 0: refused
  };
  // One time grammar for every setting: a bare number has no unit and is refused.
  const Case cases[] = {{"", 1000},     {"1500", 0}, {"1500ms", 1500}, {"2s", 2000}, {"600s", 600000},
                        {"2m", 120000}, {"0", 0},    {"-5", 0},        {"601s", 0},  {"1.5s", 0},
                        {"11m", 0},     {"ms", 0},   {"1 s", 0}};
  for (const auto& c : cases) {
    UseEnvironment({{"SMS_SCRIPT_TIMEOUT", c.timeout}});
    auto options = OptionsFromEnvironment();
    if (c.expected_ms == 0) {
      EXPECT_EQ(options.ok() ? "accepted" : options.error().message(),
                std::string("SMS_SCRIPT_TIMEOUT \"") + c.timeout +
                    "\" is not a time bound from 1ms to 600s (such as 1500ms or 2s)");
    } else {
      ASSERT_TRUE(options.ok()) << c.timeout << ": " << options.error().message();
      EXPECT_EQ(options->timeout.count(), c.expected_ms) << c.timeout;
    }
  }
  UseEnvironment(
      {{"SMS_SCRIPT_MODULE_DIR", "/srv/modules"}, {"SMS_SCRIPT_EVALUATOR", "/opt/sms/sms-js-evaluator"}});
  auto options = OptionsFromEnvironment();
  UseEnvironment({});
  ASSERT_TRUE(options.ok());
  EXPECT_EQ(options->module_dir, "/srv/modules");
  EXPECT_EQ(options->evaluator, "/opt/sms/sms-js-evaluator");
}

TEST(JsRuntime, AnEvaluatorThatDiedWhileIdleIsReplaced) {
  Runtime runtime;
  ASSERT_TRUE(runtime.Evaluate("1").ok());
  auto idle = runtime.idle_evaluators();
  ASSERT_EQ(idle.size(), 1u);
  ASSERT_EQ(::kill(idle[0], SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, idle[0], &info, WEXITED | WNOWAIT), 0);  // dead, left for the runtime to reap
  auto r = runtime.Evaluate("moment.utc(0).year()");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, 1970);
  EXPECT_EQ(runtime.evaluators_started(), 2u);
}

// An evaluator killed from outside (the memory killer, an operator) while it
// holds a script is not the script's doing: the script runs again on a
// fresh evaluator.
TEST(JsRuntime, AScriptWhoseEvaluatorIsKilledFromOutsideRunsAgain) {
  Options options;
  options.timeout = milliseconds(5000);
  Runtime runtime(options);
  ASSERT_TRUE(runtime.Evaluate("1").ok());
  auto idle = runtime.idle_evaluators();
  ASSERT_EQ(idle.size(), 1u);
  std::thread killer([pid = idle[0]] {
    std::this_thread::sleep_for(milliseconds(300));
    ::kill(pid, SIGKILL);
  });
  auto r = runtime.Evaluate("var t = Date.now(); while (Date.now() - t < 800); 7");
  killer.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(runtime.evaluators_started(), 2u);
}

TEST(JsRuntime, EvaluatorsInheritNoDescriptorOfTheService) {
  testsupport::TempDir dir("sms-js-fds");
  const auto marker = dir.path() / "open-in-the-service";
  std::ofstream(marker) << "x";
  // Deliberately without close-on-exec, and above the descriptors the
  // evaluator is given.
  int opened = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(opened, 0);
  int fd = ::fcntl(opened, F_DUPFD, 100);
  ::close(opened);
  ASSERT_GE(fd, 100);
  Runtime runtime;
  ASSERT_TRUE(runtime.Evaluate("1").ok());
  auto idle = runtime.idle_evaluators();
  ASSERT_EQ(idle.size(), 1u);
  std::vector<std::string> targets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(idle[0]) + "/fd")) {
    std::error_code ec;
    targets.push_back(std::filesystem::read_symlink(entry.path(), ec).string());
  }
  ::close(fd);
  EXPECT_FALSE(targets.empty());
  EXPECT_EQ(std::count(targets.begin(), targets.end(), marker.string()), 0);
}

TEST(JsRuntime, AMissingEvaluatorProgramIsAClearError) {
  Options options;
  options.evaluator = "/nonexistent/sms-js-evaluator";
  Runtime runtime(options);
  EXPECT_EQ(
      ErrorOf(runtime.Evaluate("1")),
      "the script evaluator /nonexistent/sms-js-evaluator cannot be started: No such file or directory");
}

// Evaluator programs that cannot serve: none is a script's fault, so every
// one is kIO (the caller must not take the script's text for its value), and
// a start that hangs ends at the script bound and its grace period.
class JsBrokenEvaluator : public ::testing::Test {
 protected:
  std::filesystem::path Program(const std::string& name, const std::string& body) {
    auto path = dir_.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  testsupport::TempDir dir_{"sms-js-broken"};
};

TEST_F(JsBrokenEvaluator, EvaluationsFailWithKIOAndStartUpIsRefused) {
  struct Case {
    std::string name;
    std::filesystem::path program;
    std::string error;
  };
  const Case cases[] = {
      {"missing", "/nonexistent/sms-js-evaluator", "cannot be started: No such file or directory"},
      {"exits at once", "/bin/false", "cannot be started: the script evaluator ended (exit status 1)"},
      {"killed before ready", Program("killed", "kill -KILL $$"), "ended (signal 9)"},
      {"never ready", Program("hangs", "exec sleep 30"), "it was not ready within 2000 ms"},
  };
  for (const auto& c : cases) {
    Options options;
    options.timeout = milliseconds(300);  // start bound: 300 ms and a 200 ms grace, at least 2 s
    options.evaluator = c.program;
    Runtime runtime(options);
    auto start = std::chrono::steady_clock::now();
    auto r = runtime.Evaluate("1");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Is(ErrorKind::kIO)) << c.name;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.name << ": " << r.error().message();

    auto refused = NewRuntime(options);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(
        refused.error().message().rfind("the script evaluator " + c.program.string() + " cannot be run: ", 0),
        0u)
        << c.name << ": " << refused.error().message();
  }
}

TEST(JsRuntime, StartUpRunsOneTrialEvaluationAndKeepsItsEvaluator) {
  auto runtime = NewRuntime(Options{});
  ASSERT_TRUE(runtime.ok()) << runtime.error().message();
  EXPECT_EQ((*runtime)->evaluators_started(), 1u);
  EXPECT_EQ((*runtime)->idle_evaluators().size(), 1u);
}

// The service blocks its stop signals in every thread and may ignore some;
// evaluators must start with neither.
TEST(JsRuntime, EvaluatorsStartWithNoSignalBlockedOrIgnored) {
  std::thread([] {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, nullptr), 0);
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
    Runtime runtime;
    auto r = runtime.Evaluate("1");
    ::sigaction(SIGHUP, &before, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto idle = runtime.idle_evaluators();
    ASSERT_EQ(idle.size(), 1u);
    std::ifstream status("/proc/" + std::to_string(idle[0]) + "/status");
    std::string line, blocked, ignored;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(7);
      if (line.rfind("SigIgn:", 0) == 0) ignored = line.substr(7);
    }
    EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u) << blocked;
    const unsigned long long mask = std::stoull(ignored, nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGHUP - 1)), 0u) << ignored;
    EXPECT_EQ(mask & (1ull << (SIGTERM - 1)), 0u) << ignored;
  }).join();
}

TEST(JsBounds, TheCallersBoundCutsTheScriptBound) {
  Options options;
  options.timeout = milliseconds(2000);
  Runtime runtime(options);
  auto r = runtime.Evaluate("while (true) {}", milliseconds(100));
  EXPECT_NE(ErrorOf(r).find("ran longer than 100 ms"), std::string::npos) << ErrorOf(r);
  auto longer = runtime.Evaluate("while (true) {}", milliseconds(60'000));  // never beyond the script bound
  EXPECT_NE(ErrorOf(longer).find("ran longer than 2000 ms"), std::string::npos) << ErrorOf(longer);
}

// Exported values are bounded by their size as JSON text; a value reached
// many times through one shared reference counts every time.
TEST(JsBounds, ExportedValuesAreBoundedBySize) {
  const std::string too_large = "RangeError: the script's value is too large to export";
  struct Case {
    const char* name;
    const char* script;
    bool exported;
  };
  const Case cases[] = {
      {"shared reference doubled", "var a = [1]; for (var i = 0; i < 22; i++) a = [a, a]; a", false},
      {"shared object under many keys",
       "var o = {s: 'x'.repeat(1000)}, m = {}; for (var i = 0; i < 2000; i++) m['k' + i] = o; m", false},
      {"long string", "'x'.repeat(2 << 20)", false},
      {"string under the bound", "'x'.repeat(900 << 10)", true},
      {"shared reference a few times", "var a = [1, 2]; for (var i = 0; i < 10; i++) a = [a, a]; a", true},
  };
  // Exporting millions of shared nodes takes a while in the sanitizer build:
  // a time bound well beyond it, so only the size bound can stop these.
  Options options;
  options.timeout = milliseconds(20000);
  Runtime runtime(options);
  for (const auto& c : cases) {
    auto r = runtime.Evaluate(c.script);
    EXPECT_EQ(r.ok(), c.exported) << c.name << ": " << ErrorOf(r).substr(0, 200);
    if (!c.exported) {
      EXPECT_EQ(ErrorOf(r), too_large) << c.name;
    }
  }
}

}  // namespace
}  // namespace sms::script

namespace sms::script {
namespace {

// One sample of a registry's text, or -1 when it is not there.
using testsupport::Sample;

std::string PathSeries(const char* path) {
  return std::string("sms_script_evaluations_total{path=\"") + path + "\"}";
}

TEST(JsMetrics, EvaluationsAreCountedByTheWayTheyWereAnswered) {
  Options options;
  options.timeout = milliseconds(300);
  auto runtime = std::make_shared<Runtime>(options);
  auto registry = std::make_shared<metrics::Registry>();
  ASSERT_TRUE(AttachMetrics(runtime, registry).ok());
  struct PathCase {
    const char* script;
    const char* path;
  };
  const PathCase cases[] = {
      {"平台通知", "answered"},            // a lone unknown name
      {R"({"code":"1234"})", "answered"},  // does not parse
      {"6 * 7", "bare"},                   // never reaches a library
      {"[1, 2].map(x => x * 2)", "bare"},
      {"moment.utc(0).year()", "libraries"},                     // names one
      {"globalThis['mo' + 'ment'].utc(0).year()", "libraries"},  // reaches one only when run
      {"while (true) {}", "bare"},                               // stopped by the engine, which still answers
  };
  std::map<std::string, double> expected = {
      {"answered", 0}, {"bare", 0}, {"libraries", 0}, {"unanswered", 0}};
  for (const auto& c : cases) {
    (void)runtime->Evaluate(c.script);
    ++expected[c.path];
    for (const auto& [path, count] : expected) {
      EXPECT_EQ(Sample(*registry, PathSeries(path.c_str())), count) << c.script << " / " << path;
      EXPECT_EQ(Sample(*registry, "sms_script_evaluation_duration_seconds_count{path=\"" + path + "\"}"),
                count)
          << c.script << " / " << path;
    }
  }
  EXPECT_EQ(Sample(*registry, "sms_script_evaluators_started_total"), 1);
  EXPECT_EQ(Sample(*registry, "sms_script_evaluators_replaced_total"), 0);
  EXPECT_GT(Sample(*registry, "sms_script_evaluators_resident_memory_bytes"), 0);
}

TEST(JsMetrics, EvaluatorsGivenUpAreCountedAsReplacedAndLeaveTheMemoryFigure) {
  auto runtime = NewRuntime(Options{});
  ASSERT_TRUE(runtime.ok()) << runtime.error().message();
  auto registry = std::make_shared<metrics::Registry>();
  ASSERT_TRUE(AttachMetrics(*runtime, registry).ok());
  // The trial evaluation's evaluator was started before the figures existed.
  EXPECT_EQ(Sample(*registry, "sms_script_evaluators_started_total"), 1);
  auto idle = (*runtime)->idle_evaluators();
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ((*runtime)->live_evaluators(), idle);
  ASSERT_EQ(::kill(idle[0], SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, idle[0], &info, WEXITED | WNOWAIT), 0);
  ASSERT_TRUE((*runtime)->Evaluate("1 + 1").ok());  // the dead one is found, given up, replaced
  EXPECT_EQ(Sample(*registry, "sms_script_evaluators_started_total"), 2);
  EXPECT_EQ(Sample(*registry, "sms_script_evaluators_replaced_total"), 1);
  EXPECT_EQ(Sample(*registry, PathSeries("bare")), 1);  // the lost request counts once, as answered at last
  auto live = (*runtime)->live_evaluators();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_NE(live[0], idle[0]);
}

TEST(JsMetrics, AnEvaluatorThatCannotStartLeavesTheEvaluationUnanswered) {
  Options options;
  options.evaluator = "/bin/false";
  auto runtime = std::make_shared<Runtime>(options);
  auto registry = std::make_shared<metrics::Registry>();
  ASSERT_TRUE(AttachMetrics(runtime, registry).ok());
  auto r = runtime->Evaluate("1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Sample(*registry, PathSeries("unanswered")), 1);
  EXPECT_EQ(Sample(*registry, "sms_script_evaluators_started_total"), 0);
  EXPECT_TRUE(runtime->live_evaluators().empty());
}

}  // namespace
}  // namespace sms::script
