// The `require` function of one evaluation: a fresh module registry that
// loads CommonJS modules (.js and .json files) from one directory only.
#pragma once

#include <v8.h>

#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "src/base/error.h"

namespace sms::script::internal {

// Resolution follows Node's rules within the module directory: a bare name
// or a "./" path from the script is looked up under the directory (as a file,
// with ".js" or ".json" added, or as a folder with package.json "main" or
// index.js); a module's own relative requires are resolved from its folder.
// Refused: absolute paths, any ".." in a name the script passes, and every
// file whose real path (symbolic links followed) lies outside the directory.
// Core modules of Node do not exist here.
//
// Not shared: a registry belongs to one evaluation, lives on its thread and
// must be destroyed inside the evaluation's isolate and handle scopes.
class ModuleRegistry {
 public:
  ModuleRegistry(v8::Isolate* isolate, const std::filesystem::path& module_dir);
  ModuleRegistry(const ModuleRegistry&) = delete;
  ModuleRegistry& operator=(const ModuleRegistry&) = delete;

  // Defines the global `require` of `context`.
  bool Install(v8::Local<v8::Context> context);

 private:
  struct Scope {
    ModuleRegistry* registry;
    std::filesystem::path dir;  // where relative names start
    bool script;                // the evaluated script itself, not a module
  };

  static void Require(const v8::FunctionCallbackInfo<v8::Value>& info);
  v8::MaybeLocal<v8::Function> NewRequire(v8::Local<v8::Context> context, std::filesystem::path dir,
                                          bool script);
  Result<std::filesystem::path> Resolve(const std::string& name, const Scope& scope) const;
  std::optional<std::filesystem::path> FindFile(const std::filesystem::path& base) const;
  std::optional<std::filesystem::path> Inside(const std::filesystem::path& candidate) const;
  v8::MaybeLocal<v8::Value> Load(v8::Local<v8::Context> context, const std::filesystem::path& file);
  v8::MaybeLocal<v8::Value> LoadScript(v8::Local<v8::Context> context, const std::filesystem::path& file,
                                       v8::Local<v8::String> text, v8::Local<v8::Object> module);

  v8::Isolate* isolate_;
  std::optional<std::filesystem::path> root_;  // canonical; nullopt when the directory is missing
  std::deque<Scope> scopes_;                   // stable addresses: the require functions point here
  std::map<std::string, v8::Global<v8::Object>> modules_;  // by real path: the module objects
};

}  // namespace sms::script::internal
