#include "src/flow/extra.h"

#include <fmt/format.h>

#include <ctime>
#include <vector>

namespace sms::flow {
namespace {

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string Join(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '.';
    out += parts[i];
  }
  return out;
}

Result<Found> CurrentTime(std::string_view path) {
  auto parts = Split(path, ',');
  if (parts[0] != "#$time") return Error("系统时间变量格式不正确");
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const char* format = (parts.size() > 1 && parts[1] == "date") ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S";
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, format, &local);
  return FoundString(std::string_view(text, n));
}

std::size_t Anchor(const std::vector<std::string>& elements) {
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (elements[i].size() >= 2 && elements[i].starts_with("#$")) return i;
  }
  return 0;
}

Result<Found> SystemVariableValue(api::Client& client, api::Headers& headers, const std::string& project,
                                  const std::string& uid) {
  json::Value query = {{"filter", {{"uid", uid}}}, {"project", {{"uid", 1}, {"type", 1}, {"value", 1}}}};
  std::vector<SystemVariable> found;
  Status st = client.FindSystemVariableQuery(Context::Background(), headers, query, found);
  if (!st.ok()) return st.error().Wrap("查询资产错误: ");
  if (found.empty()) return Error(fmt::format("项目 [{}] 系统变量 [{}] 未找到", project, uid));
  const SystemVariable& first = found.front();
  auto text = json::Marshal(json::Value{{"uid", first.Uid}, {"type", first.Type}, {"value", first.Value}});
  if (!text.ok()) return Error("数据库数据转字节错误: " + text.error().message());
  auto value = Lookup(*text, "value");
  return value ? *value : Found{JsonKind::kNull, "null"};
}

// Fetches the record a reference names; a table outside the four leaves it empty.
Status FetchRecord(api::Client& client, api::Headers& headers, const std::string& table,
                   const std::string& id, std::map<std::string, json::Value>& record) {
  const Context bg = Context::Background();
  Status st;
  std::string_view prefix;
  if (table == "node") {
    st = client.FindNodeById(bg, headers, id, record), prefix = "查询资产错误: ";
  } else if (table == "user") {
    st = client.FindUserById(bg, headers, id, record), prefix = "查询用户错误: ";
  } else if (table == "model") {
    st = client.FindModelById(bg, headers, id, record), prefix = "查询模型错误: ";
  } else if (table == "department") {
    st = client.FindDepartmentById(bg, headers, id, record), prefix = "查询部门错误: ";
  }
  if (!st.ok()) return st.error().Wrap(prefix);
  return OkStatus();
}

Result<Found> RecordField(api::Client& client, api::Headers& headers,
                          const std::vector<std::string>& elements, std::size_t anchor,
                          std::string_view document) {
  const std::string reference = Join(elements, 0, anchor + 1);
  auto id_found = Lookup(document, reference + ".id");
  std::string id = TextForm(id_found);
  if (id.empty()) return Error("ID变量为空");
  std::string table = TextForm(Lookup(document, reference + "._tableName"));
  if (table.empty()) return Error("表名变量为空");
  if (table == "node" && elements[anchor + 1] == "uid") return *id_found;

  std::map<std::string, json::Value> record;
  Status st = FetchRecord(client, headers, table, id, record);
  if (!st.ok()) return st.error();
  auto text = json::Marshal(json::Value(record));
  if (!text.ok()) return Error("数据库数据转字节错误: " + text.error().message());
  auto field = Lookup(*text, Join(elements, anchor + 1, elements.size()));
  if (!field) return Error("变量不存在");
  return *field;
}

}  // namespace

void DecodeFields(json::FieldReader& r, SystemVariable& variable) {
  r.Field("uid", variable.Uid).Field("type", variable.Type).Field("value", variable.Value);
}

Result<Found> FindExtra(const Context&, api::Client& client, std::string_view path,
                        std::string_view document) {
  if (path.starts_with("#$time")) return CurrentTime(path);
  const std::vector<std::string> elements = Split(path, '.');
  const std::size_t anchor = Anchor(elements);
  if (anchor + 1 >= elements.size()) return Error("配置格式不正确");
  const std::string project = TextForm(Lookup(document, "#project"));
  if (project.empty()) return Error("项目ID变量为空");
  api::Headers headers{{api::kProjectHeader, project}};
  if (elements[anchor] == "#$systemVariable") {
    return SystemVariableValue(client, headers, project, elements[anchor + 1]);
  }
  return RecordField(client, headers, elements, anchor, document);
}

}  // namespace sms::flow
