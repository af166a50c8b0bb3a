// Translation of the platform query object into aggregation pipelines.
//
// Each builder returns the pipeline as a value and changes the query (and its
// filter) while it works, as callers of the translation expect; running is a
// separate step so that the stages can be inspected.
#include <algorithm>
#include <array>
#include <string_view>

#include "src/mongodb/mongodb.h"

namespace sms::mongodb {
namespace {

constexpr std::string_view kLookups = "$lookups";

bool EndsWithId(const std::string& key) {
  return key.size() >= 2 && key.compare(key.size() - 2, 2, "Id") == 0;
}

// "id" -> "_id", "departmentId" -> "department._id".
std::string StoredKey(const std::string& key) {
  if (key == "id") return "_id";
  if (EndsWithId(key)) return key.substr(0, key.size() - 2) + "._id";
  return key;
}

// The renaming of a top-level filter key.
std::string StoredFilterKey(const std::string& key, bool model_as_plain) {
  if (model_as_plain && key == "modelId") return "model";
  if (key == "requestId" || key == "value.bpmnProcessId") return key;
  return StoredKey(key);
}

bool IsLogical(const std::string& key) { return key == "$and" || key == "$or" || key == "$nor"; }

json::Value Stage(const char* name, json::Value value) { return json::Value{{name, std::move(value)}}; }

Error LookupsNotList() { return Error("$lookups的值数据格式不正确", ErrorKind::kInvalid); }
// The text names the type that was expected.
Error ProjectNotDocument() {
  return Error(std::string(kLookups) + "的关联查询时内部project格式错误，不是document", ErrorKind::kInvalid);
}

// Operators that run JavaScript on the server. The query object comes from
// other services and, through them, from users; none of these may pass.
constexpr std::array<std::string_view, 3> kForbiddenOperators = {"$where", "$function", "$accumulator"};

bool IsForbidden(std::string_view key) {
  return std::find(kForbiddenOperators.begin(), kForbiddenOperators.end(), key) != kForbiddenOperators.end();
}

Error Forbidden(const std::string& key) { return Error("查询中不允许使用运算符" + key, ErrorKind::kInvalid); }

// Refuses a forbidden operator as a key anywhere in `value`: for stages and
// expressions, where every object may be read as an operator.
Status RefuseServerCode(const json::Value& value) {
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (IsForbidden(key)) return Forbidden(key);
      if (Status st = RefuseServerCode(item); !st.ok()) return st;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (Status st = RefuseServerCode(item); !st.ok()) return st;
    }
  }
  return OkStatus();
}

// Query operators whose operand is a value to compare, never read as an
// operator: a document given there may hold any keys.
bool TakesValue(std::string_view op) {
  static constexpr std::array<std::string_view, 10> kValueOperators = {
      "$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in", "$nin", "$all", "$size"};
  return std::find(kValueOperators.begin(), kValueOperators.end(), op) != kValueOperators.end();
}

Status RefuseInFilter(const json::Value& filter);

// A field's condition in a query filter: {"$op": operand, ...} or a value.
Status RefuseInCondition(const json::Value& condition) {
  if (!condition.is_object()) return OkStatus();  // a value to compare
  for (const auto& [op, operand] : condition.items()) {
    if (IsForbidden(op)) return Forbidden(op);
    if (op.empty() || op[0] != '$') return OkStatus();  // an embedded document to compare
    if (TakesValue(op)) continue;
    Status st = op == "$elemMatch" ? RefuseInFilter(operand)
                : op == "$not"     ? RefuseInCondition(operand)
                                   : RefuseServerCode(operand);
    if (!st.ok()) return st;
  }
  return OkStatus();
}

// A query filter ($match): operators in operator position are refused, values
// compared by $eq, $in and the like are not.
Status RefuseInFilter(const json::Value& filter) {
  if (!filter.is_object()) return RefuseServerCode(filter);
  for (const auto& [key, item] : filter.items()) {
    if (IsForbidden(key)) return Forbidden(key);
    Status st = OkStatus();
    if (IsLogical(key) && item.is_array()) {
      for (const auto& clause : item)
        if (st = RefuseInFilter(clause); !st.ok()) break;
    } else if (!key.empty() && key[0] == '$') {
      // $elemMatch holds conditions ({"$gt": 1}) as well as fields; $expr and
      // the rest are expressions throughout.
      if (TakesValue(key)) continue;
      st = key == "$not" ? RefuseInCondition(item) : RefuseServerCode(item);
    } else {
      st = RefuseInCondition(item);
    }
    if (!st.ok()) return st;
  }
  return OkStatus();
}

// Every stage of a pipeline: filters by the query rules, the rest throughout.
Status RefuseInPipeline(const json::Value& pipeline) {
  for (const auto& stage : pipeline) {
    if (!stage.is_object()) continue;
    for (const auto& [name, body] : stage.items()) {
      if (IsForbidden(name)) return Forbidden(name);
      Status st = name == "$match" ? RefuseInFilter(body) : RefuseServerCode(body);
      if (!st.ok()) return st;
    }
  }
  return OkStatus();
}

// State shared by the steps of one translation.
struct Translation {
  explicit Translation(json::Value& q) : query(q) {}

  json::Value& query;
  json::Value* filter = nullptr;  // null without "filter"
  json::Value group_project = json::Value::object();
  BuiltQuery built;

  void Append(json::Value stage) { built.pipeline.push_back(std::move(stage)); }

  // The filter's "$lookups": null when absent, an error when not a list.
  Result<json::Value*> Lookups() {
    if (filter == nullptr) return static_cast<json::Value*>(nullptr);
    auto it = filter->find(kLookups);
    if (it == filter->end()) return static_cast<json::Value*>(nullptr);
    if (!it->is_array()) return LookupsNotList();
    for (const auto& element : *it) {
      if (!element.is_object()) return LookupsNotList();
    }
    return &*it;
  }

  Status PrepareGroup();
  void InsertGroup(json::Value group);
  void TranslateFilter(bool model_as_plain);
  void GroupWalk(const json::Value& lookups, std::size_t group_index);
  Result<bool> CountFlag(const char* key, const char* message);
  void SortSkipLimit();
  void Project();
};

Status Translation::PrepareGroup() {
  auto f = query.find("filter");
  if (f == query.end()) return OkStatus();
  if (!f->is_object()) return Error("filter格式不正确", ErrorKind::kInvalid);
  filter = &*f;

  json::Value group = json::Value::object();
  bool fields_given = false;
  if (auto gf = query.find("groupFields"); gf != query.end() && gf->is_object()) {
    for (const auto& [key, item] : gf->items()) group_project[key] = 1;
    group = std::move(*gf);
    query.erase("groupFields");
    fields_given = true;
  }
  if (auto gb = query.find("groupBy"); gb != query.end() && gb->is_object()) {
    group["_id"] = std::move(*gb);
    query["group"] = std::move(group);
    query.erase("groupBy");
  } else if (fields_given) {
    group["_id"] = nullptr;
    query["group"] = std::move(group);
    query.erase("groupBy");
  }
  auto g = query.find("group");
  if (g == query.end() || !g->is_object()) return OkStatus();
  json::Value final_group = std::move(*g);
  query.erase("group");
  final_group.erase("id");
  InsertGroup(std::move(final_group));
  return OkStatus();
}

// Places {"$group": group} into the filter's "$lookups", after its first
// element. A first element that is a projection also receives the group's
// output fields. A first element without a projection is kept (a join the
// designer asked for is never dropped); an empty list stays empty.
void Translation::InsertGroup(json::Value group) {
  auto it = filter->find(kLookups);
  if (it == filter->end() || !it->is_array()) {
    (*filter)[kLookups] =
        json::Value::array({Stage("$project", group_project), Stage("$group", std::move(group))});
    return;
  }
  json::Value& lookups = *it;
  if (lookups.empty()) return;
  if (auto p = lookups[0].find("$project");
      lookups[0].is_object() && p != lookups[0].end() && p->is_object()) {
    for (const auto& [key, item] : group_project.items()) (*p)[key] = 1;
  }
  json::Value rebuilt = json::Value::array({lookups[0], Stage("$group", std::move(group))});
  for (std::size_t i = 1; i < lookups.size(); ++i) rebuilt.push_back(std::move(lookups[i]));
  lookups = std::move(rebuilt);
}

void Translation::TranslateFilter(bool model_as_plain) {
  if (filter == nullptr) return;
  std::vector<std::string> keys;
  for (const auto& [key, item] : filter->items()) keys.push_back(key);
  for (const auto& key : keys) {
    if (key == kLookups) continue;
    json::Value& value = (*filter)[key];
    if (key == "$lookup") {
      Append(Stage("$lookup", value));
      continue;
    }
    if (value.is_object() && value.empty()) {
      filter->erase(key);
      continue;
    }
    std::string stored = StoredFilterKey(key, model_as_plain);
    value = RemoveEmptyOrNilArray(std::move(value));
    if (IsLogical(stored) && value.is_array() && value.empty()) continue;
    Append(Stage("$match", json::Value{{stored, value}}));
  }
}

void Translation::GroupWalk(const json::Value& lookups, std::size_t group_index) {
  Append(Stage("$group", lookups[group_index]["$group"]));
  for (std::size_t i = group_index + 1; i < lookups.size(); ++i) Append(Stage("$lookup", lookups[i]));
}

Result<bool> Translation::CountFlag(const char* key, const char* message) {
  auto it = query.find(key);
  if (it == query.end()) return false;
  if (!it->is_boolean()) return Error(message, ErrorKind::kInvalid);
  if (it->get<bool>()) built.count_stages = built.pipeline.size();
  return it->get<bool>();
}

void Translation::SortSkipLimit() {
  auto sort = query.find("sort");
  if (sort == query.end()) {
    Append(Stage("$sort", json::Value{{"_id", 1}}));
  } else if (sort->is_object() && !sort->empty()) {
    if (auto id = sort->find("id"); id != sort->end()) {
      json::Value direction = std::move(*id);
      sort->erase(id);
      (*sort)["_id"] = std::move(direction);
    }
    Append(Stage("$sort", *sort));
  }
  if (auto skip = query.find("skip"); skip != query.end()) Append(Stage("$skip", *skip));
  if (auto limit = query.find("limit"); limit != query.end()) Append(Stage("$limit", *limit));
}

void Translation::Project() {
  auto project = query.find("project");
  if (project != query.end()) {
    if (project->is_object()) {
      for (const auto& [key, item] : group_project.items()) (*project)[key] = item;
    }
    Append(Stage("$project", *project));
  } else if (!group_project.empty()) {
    Append(Stage("$project", group_project));
  }
}

std::optional<std::size_t> GroupIndex(const json::Value* lookups) {
  if (lookups == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < lookups->size(); ++i) {
    if ((*lookups)[i].contains("$group")) return i;
  }
  return std::nullopt;
}

Result<BuiltQuery> Finish(Translation& t) {
  if (Status st = RefuseInPipeline(t.built.pipeline); !st.ok()) return st.error();
  return std::move(t.built);
}

// The translation walks the query recursively: a query nested deeper than
// json::kMaxDepth is refused before.
Status RequireObject(const json::Value& query) {
  if (!query.is_object()) return Error("query格式不正确", ErrorKind::kInvalid);
  if (json::DeeperThan(query)) return json::DepthError();
  return OkStatus();
}

}  // namespace

json::Value RemoveEmptyOrNilArray(json::Value value) {
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (auto& element : value) {
      json::Value cleaned = RemoveEmptyOrNilArray(std::move(element));
      if (cleaned.is_object() && cleaned.empty()) continue;
      out.push_back(std::move(cleaned));
    }
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  for (const auto& [key, item] : value.items()) keys.push_back(key);
  for (const auto& key : keys) {
    if (key == "$in") {
      const json::Value& in = value[key];
      if (in.is_null() || (in.is_array() && in.empty())) return kDropMarker;
      continue;
    }
    json::Value cleaned = RemoveEmptyOrNilArray(std::move(value[key]));
    value.erase(key);
    if (cleaned.is_string() && cleaned.get_ref<const std::string&>() == kDropMarker) continue;
    if (!key.empty() && key[0] == '$' && cleaned.is_array() && cleaned.empty()) continue;
    value[StoredKey(key)] = std::move(cleaned);
  }
  return value;
}

Result<BuiltQuery> BuildFilterOld(json::Value& query) {
  if (query.is_null()) query = json::Value::object();
  if (Status st = RequireObject(query); !st.ok()) return st.error();
  Translation t(query);
  if (Status st = t.PrepareGroup(); !st.ok()) return st.error();

  auto lookups = t.Lookups();
  if (!lookups.ok()) return lookups.error();
  std::optional<std::size_t> group_index;
  if (json::Value* list = *lookups) {
    for (std::size_t i = 0; i < list->size() && !group_index; ++i) {
      const json::Value& element = (*list)[i];
      if (element.contains("$group")) {
        group_index = i;
      } else if (auto p = element.find("$project"); p != element.end()) {
        if (!p->is_object()) return ProjectNotDocument();
        t.group_project = *p;
      } else {
        t.Append(Stage("$lookup", element));
      }
    }
  }
  t.TranslateFilter(group_index.has_value());
  if (group_index) t.GroupWalk(**lookups, *group_index);

  auto without_body = t.CountFlag("withoutBody", "withoutBody格式不正确");
  if (!without_body.ok()) return without_body.error();
  if (*without_body) {
    t.built.without_body = true;
    return Finish(t);
  }
  auto with_count = t.CountFlag("withCount", "withCount格式不正确");
  if (!with_count.ok()) return with_count.error();
  t.SortSkipLimit();
  t.Project();
  return Finish(t);
}

Result<BuiltQuery> BuildFilterLimitOld(json::Value& query) {
  if (query.is_null()) query = json::Value::object();
  if (Status st = RequireObject(query); !st.ok()) return st.error();
  Translation t(query);
  if (Status st = t.PrepareGroup(); !st.ok()) return st.error();

  auto flag = [&](const char* key) {
    auto it = query.find(key);
    return it != query.end() && it->is_boolean() && it->get<bool>();
  };
  if (flag("hasForeignKey")) {
    json::Value joins = json::Value::array();
    if (auto list = query.find("queryLookupList"); list != query.end() && list->is_array()) joins = *list;
    for (const auto& join : joins) {
      if (!join.is_object()) return Error("queryLookupList的值数据格式不正确", ErrorKind::kInvalid);
    }
    bool filter_first = flag("sortFirst");
    if (filter_first) t.TranslateFilter(false);
    for (const auto& join : joins) t.Append(Stage("$lookup", join));
    if (!filter_first) t.TranslateFilter(false);
  } else {
    t.TranslateFilter(false);
  }

  auto without_body = t.CountFlag("withoutBody", "withoutBody格式不正确");
  if (!without_body.ok()) return without_body.error();
  if (*without_body) {
    t.built.without_body = true;
    return Finish(t);
  }
  auto lookups = t.Lookups();
  if (!lookups.ok()) return lookups.error();
  std::optional<std::size_t> group_index = GroupIndex(*lookups);
  if (group_index) {
    // Joins ahead of the group run before it, as in the plain query.
    for (std::size_t i = 0; i < *group_index; ++i) {
      const json::Value& element = (**lookups)[i];
      if (!element.contains("$project")) t.Append(Stage("$lookup", element));
    }
    t.GroupWalk(**lookups, *group_index);
  }

  auto with_count = t.CountFlag("withCount", "withCount格式不正确");
  if (!with_count.ok()) return with_count.error();
  t.SortSkipLimit();

  // Without a group, joins listed in "$lookups" run after paging, on the
  // page's documents only. With one, they all ran around the group and are
  // not joined twice.
  if (json::Value* list = *lookups) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const json::Value& element = (*list)[i];
      if (auto p = element.find("$project"); p != element.end()) {
        if (!p->is_object()) return ProjectNotDocument();
        t.group_project = *p;
      } else if (!group_index) {
        t.Append(Stage("$lookup", element));
      }
    }
  }
  t.Project();
  return Finish(t);
}

namespace {

Result<std::int64_t> Run(const Context& ctx, const Collection& coll, std::vector<json::Value>& result,
                         const BuiltQuery& built) {
  std::int64_t count = 0;
  if (built.count_stages) {
    json::Value counted = json::Value::array();
    for (std::size_t i = 0; i < *built.count_stages; ++i) counted.push_back(built.pipeline[i]);
    auto n = FindCount(ctx, coll, counted);
    if (!n.ok()) return n.error();
    count = *n;
  }
  if (built.without_body) {
    result.clear();
    return count;
  }
  Status st = FindPipeline(ctx, coll, result, built.pipeline);
  if (!st.ok()) return st.error();
  return count;
}

}  // namespace

Result<std::int64_t> FindFilterOld(const Context& ctx, const Collection& coll,
                                   std::vector<json::Value>& result, json::Value& query) {
  auto built = BuildFilterOld(query);
  if (!built.ok()) return built.error();
  return Run(ctx, coll, result, *built);
}

Result<std::int64_t> FindFilterLimitOld(const Context& ctx, const Collection& coll,
                                        std::vector<json::Value>& result, json::Value& query) {
  auto built = BuildFilterLimitOld(query);
  if (!built.ok()) return built.error();
  return Run(ctx, coll, result, *built);
}

}  // namespace sms::mongodb
