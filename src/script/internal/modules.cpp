/*
 * Gives scripts a `require` function that loads .js and .json files from under one root directory.
 * Each call goes through Resolve, which turns the name into a canonical path, and then Load, which
 * returns the exports already registered for that path or evaluates the file. A module script gets
 * a `require` of its own, bound to its folder, so loading recurses through the same steps. V8
 * holds raw pointers to the registry's scopes, so the registry must outlive any use of these
 * functions.
 */
#include "src/script/internal/modules.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "src/base/json.h"
#include "src/script/internal/export.h"

namespace sms::script::internal {
namespace fs = std::filesystem;
namespace {

// 16 MiB, which also keeps the casts of a file's size to int in range.
constexpr std::uintmax_t kMaxModuleBytes = 16u << 20;

v8::Local<v8::String> Text(v8::Isolate* isolate, std::string_view text) {
  return v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal,
                                 static_cast<int>(text.size()))
      .ToLocalChecked();
}

void Throw(v8::Isolate* isolate, const std::string& message) {
  // This only leaves the exception pending in V8; the C++ code runs on, so callers return straight
  // after it.
  isolate->ThrowException(v8::Exception::Error(Text(isolate, message)));
}

std::optional<std::string> ReadFile(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec || size > kMaxModuleBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file sets the stream's fail bit here, but str() still returns an empty string, so it
  // counts as read.
  text << in.rdbuf();
  return text.str();
}

bool IsRelative(const std::string& name) {
  return name == "." || name == ".." || name.starts_with("./") || name.starts_with("../");
}

bool HasParentStep(const fs::path& name) {
  // Compares whole path components: "a/../b" has a parent step, "a..b" has none.
  for (const auto& part : name) {
    if (part == "..") return true;
  }
  return false;
}

}  // namespace

ModuleRegistry::ModuleRegistry(v8::Isolate* isolate, const fs::path& module_dir) : isolate_(isolate) {
  std::error_code ec;
  // The canonical form has no links or ".." left, which the component comparison in Inside relies
  // on. If the directory is missing, root_ stays unset and Resolve answers each request with an
  // error.
  fs::path root = fs::canonical(module_dir, ec);
  if (!ec && fs::is_directory(root, ec)) root_ = root;
}

bool ModuleRegistry::Install(v8::Local<v8::Context> context) {
  v8::Local<v8::Function> require;
  if (!NewRequire(context, root_.value_or(fs::path()), true).ToLocal(&require)) return false;
  return context->Global()->Set(context, Text(isolate_, "require"), require).FromMaybe(false);
}

v8::MaybeLocal<v8::Function> ModuleRegistry::NewRequire(v8::Local<v8::Context> context, fs::path dir,
                                                        bool script) {
  // The address of this element is handed to V8 below, so scopes_ must be a container that does
  // not move its elements as it grows.
  scopes_.push_back(Scope{this, std::move(dir), script});
  // Function::New, not a FunctionTemplate: templates are cached per isolate
  // and would pile up across evaluations.
  return v8::Function::New(context, &ModuleRegistry::Require, v8::External::New(isolate_, &scopes_.back()), 1,
                           v8::ConstructorBehavior::kThrow);
}

void ModuleRegistry::Require(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  auto* scope = static_cast<Scope*>(info.Data().As<v8::External>()->Value());
  if (info.Length() < 1 || !info[0]->IsString()) {
    isolate->ThrowException(
        v8::Exception::TypeError(Text(isolate, "require: the module name must be a string")));
    return;
  }
  std::string name = Utf8(isolate, info[0].As<v8::String>());
  auto file = scope->registry->Resolve(name, *scope);
  if (!file.ok()) return Throw(isolate, file.error().message());
  v8::Local<v8::Value> exports;
  // When Load comes back empty, no return value is set, and an exception it left pending reaches
  // the calling script.
  if (scope->registry->Load(isolate->GetCurrentContext(), *file).ToLocal(&exports)) {
    info.GetReturnValue().Set(exports);
  }
}

Result<fs::path> ModuleRegistry::Resolve(const std::string& name, const Scope& scope) const {
  const fs::path request(name);
  // A NUL would end the path early in the system calls, which would then see a different name from
  // the one checked here.
  if (name.empty() || name.find('\0') != std::string::npos) return Error("Cannot find module '" + name + "'");
  // The script's own require refuses any "..", even in "lib/../a", which would stay inside. A
  // module may write "../a"; there Inside decides on the resolved path.
  if (request.is_absolute() || (scope.script && HasParentStep(request))) {
    return Error("Cannot load module '" + name + "': only modules inside the module directory may be loaded");
  }
  if (!root_) return Error("Cannot find module '" + name + "'");
  // From a module in lib, "./b" means lib/b under the root, while plain "b" means b directly under
  // the root.
  const fs::path base = (IsRelative(name) ? scope.dir : *root_) / request;
  auto file = FindFile(base);
  if (!file) return Error("Cannot find module '" + name + "'");
  return *file;
}

// Node's order: the file itself, with .js, with .json, then the folder's
// package.json "main", index.js, index.json. Only files inside the root count.
std::optional<fs::path> ModuleRegistry::FindFile(const fs::path& base) const {
  // The suffix is appended, not swapped in, so "a.b" tries "a.b.js". A folder fails the first try
  // because Inside accepts only regular files.
  for (const char* suffix : {"", ".js", ".json"}) {
    if (auto file = Inside(fs::path(base.string() + suffix))) return file;
  }
  if (auto manifest = Inside(base / "package.json")) {
    auto text = ReadFile(*manifest);
    // A manifest that is unreadable, malformed or without a string "main" is no error; the search
    // goes on to the index files.
    auto main = text ? json::Parse(*text) : Result<json::Value>(Error(""));
    if (main.ok() && main->is_object() && main->contains("main") && (*main)["main"].is_string()) {
      // "main" may climb with ".." or be absolute, in which case `/` drops `base`; each candidate
      // made from it still has to pass Inside.
      const fs::path target = base / (*main)["main"].get<std::string>();
      for (const char* suffix : {"", ".js", ".json"}) {
        if (auto file = Inside(fs::path(target.string() + suffix))) return file;
      }
      if (auto file = Inside(target / "index.js")) return file;
    }
  }
  for (const char* index : {"index.js", "index.json"}) {
    if (auto file = Inside(base / index)) return file;
  }
  return std::nullopt;
}

std::optional<fs::path> ModuleRegistry::Inside(const fs::path& candidate) const {
  std::error_code ec;
  fs::path real = fs::canonical(candidate, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  // Comparing by component keeps a root /srv/mod from matching /srv/mod2/a.js, as a plain string
  // prefix would. A link inside the root that points outside has been resolved by now and is
  // refused. root_ must be set, which Resolve checks first.
  auto [root_end, real_it] = std::mismatch(root_->begin(), root_->end(), real.begin(), real.end());
  if (root_end != root_->end()) return std::nullopt;
  return real;
}

v8::MaybeLocal<v8::Value> ModuleRegistry::Load(v8::Local<v8::Context> context, const fs::path& file) {
  v8::Local<v8::String> exports_key = Text(isolate_, "exports");
  auto cached = modules_.find(file.string());
  // The key is the canonical path, so different names for one file share one module. "exports" is
  // read afresh each time, so a later assignment to module.exports is seen.
  if (cached != modules_.end()) return cached->second.Get(isolate_)->Get(context, exports_key);

  auto text = ReadFile(file);
  if (!text) {
    Throw(isolate_, "Cannot load module '" + file.filename().string() + "': it cannot be read");
    return {};
  }
  v8::Local<v8::String> source;
  if (!v8::String::NewFromUtf8(isolate_, text->data(), v8::NewStringType::kNormal,
                               static_cast<int>(text->size()))
           .ToLocal(&source)) {
    return {};
  }
  v8::Local<v8::Object> module = v8::Object::New(isolate_);
  if (file.extension() == ".json") {
    v8::Local<v8::Value> value;
    if (!v8::JSON::Parse(context, source).ToLocal(&value)) return {};
    if (!module->Set(context, exports_key, value).FromMaybe(false)) return {};
    // Registered only after parsing succeeds, so JSON that fails to parse is read again on the
    // next request.
    modules_.emplace(file.string(), v8::Global<v8::Object>(isolate_, module));
    return value;
  }
  if (!module->Set(context, exports_key, v8::Object::New(isolate_)).FromMaybe(false)) return {};
  // Registered before it runs, so that a cycle sees the exports made so far.
  modules_.emplace(file.string(), v8::Global<v8::Object>(isolate_, module));
  if (LoadScript(context, file, source, module).IsEmpty()) return {};
  // The function's own return value is ignored; reading "exports" again picks up a module that
  // assigned a new module.exports.
  return module->Get(context, exports_key);
}

v8::MaybeLocal<v8::Value> ModuleRegistry::LoadScript(v8::Local<v8::Context> context, const fs::path& file,
                                                     v8::Local<v8::String> text,
                                                     v8::Local<v8::Object> module) {
  // No newline follows the brace, so line numbers in errors match the file. The tail does begin
  // with one, so that a closing line comment in the file cannot swallow the "})".
  v8::Local<v8::String> head =
      Text(isolate_, "(function (exports, require, module, __filename, __dirname) {");
  v8::Local<v8::String> tail = Text(isolate_, "\n})");
  v8::Local<v8::String> wrapped =
      v8::String::Concat(isolate_, v8::String::Concat(isolate_, head, text), tail);
  v8::ScriptOrigin origin(isolate_, Text(isolate_, file.string()));
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> function;
  if (!v8::Script::Compile(context, wrapped, &origin).ToLocal(&script)) return {};
  // This run only yields the wrapper function; the module's body runs in the Call at the end.
  if (!script->Run(context).ToLocal(&function) || !function->IsFunction()) return {};
  v8::Local<v8::Function> require;
  if (!NewRequire(context, file.parent_path(), false).ToLocal(&require)) return {};
  v8::Local<v8::Value> exports;
  if (!module->Get(context, Text(isolate_, "exports")).ToLocal(&exports)) return {};
  v8::Local<v8::Value> args[] = {exports, require, module, Text(isolate_, file.string()),
                                 Text(isolate_, file.parent_path().string())};
  // The receiver is the exports object, so `this` at a module's top level equals `exports`.
  return function.As<v8::Function>()->Call(context, exports, 5, args);
}

}  // namespace sms::script::internal
