// Query translation, stage by stage, and the document conversions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "src/mongodb/mongodb.h"

namespace sms::mongodb {
namespace {

// Every call parses afresh, so a table row can be handed out many times as an independent
// document. That matters because the builders and converters under test change the value they are
// given.
json::Value J(const char* text) { return json::Value::parse(text); }

// One row of a translation table. `what` appears only in failure messages, and the two defaulted
// members let most rows end after the expected pipeline.
struct TranslationCase {
  const char* what;
  const char* query;
  const char* pipeline;   // the expected stages
  // Where a count is expected, this is the number of stages it runs, not the length of the
  // pipeline. A $match, $sort, $limit pipeline expects 1; a $match, $group, $sort, $project
  // pipeline expects 2, because the count stops before the sort.
  int count_stages = -1;  // -1: no count
  // In the rows that set this, the expected pipeline ends with the filter: a limit or groupFields
  // in the same query leaves no stage behind.
  bool without_body = false;
};

// Takes the builder as a function pointer so that one table can serve both translations. A failed
// ASSERT leaves only this helper, so the caller's loop still goes on to its remaining rows.
void ExpectTranslation(Result<BuiltQuery> (*build)(json::Value&), const TranslationCase& c) {
  json::Value query = J(c.query);
  auto built = build(query);
  ASSERT_TRUE(built.ok()) << c.what << ": " << built.error().message();
  const json::Value want = J(c.pipeline);
  // Sizes must agree before the loop below, which indexes both arrays by the expected length. The
  // dump shows the whole pipeline, since a missing stage would otherwise be hard to place.
  ASSERT_EQ(built->pipeline.size(), want.size()) << c.what << "\n got " << built->pipeline.dump();
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Comparing one stage at a time makes a failure name the stage that differs. Order counts: the
    // same stages in another sequence fail.
    EXPECT_EQ(built->pipeline[i], want[i]) << c.what << ", stage " << i;
  }
  if (c.count_stages < 0) {
    EXPECT_FALSE(built->count_stages.has_value()) << c.what;
  } else {
    // Must stop here when the count is absent, because the next line dereferences the optional.
    ASSERT_TRUE(built->count_stages.has_value()) << c.what;
    // The cast is sound only in this branch, where the expected value is known not to be negative;
    // -1 would turn into a huge unsigned number.
    EXPECT_EQ(*built->count_stages, static_cast<std::size_t>(c.count_stages)) << c.what;
  }
  EXPECT_EQ(built->without_body, c.without_body) << c.what;
}

// Stages every query object builds the same way in both translations.
const TranslationCase kCommonCases[] = {
    {"empty query", R"({})", R"([{"$sort": {"_id": 1}}])"},
    {"id becomes _id", R"({"filter": {"id": "x"}})", R"([{"$match": {"_id": "x"}}, {"$sort": {"_id": 1}}])"},
    {"a reference key", R"({"filter": {"departmentId": "d"}})",
     R"([{"$match": {"department._id": "d"}}, {"$sort": {"_id": 1}}])"},
    {"requestId and value.bpmnProcessId keep their names",
     R"({"filter": {"requestId": "r", "value.bpmnProcessId": "p"}})",
     R"([{"$match": {"requestId": "r"}}, {"$match": {"value.bpmnProcessId": "p"}}, {"$sort": {"_id": 1}}])"},
    {"keys inside condition values are renamed without exception",
     R"({"filter": {"$or": [{"requestId": "r"}, {"id": "i"}]}})",
     R"([{"$match": {"$or": [{"request._id": "r"}, {"_id": "i"}]}}, {"$sort": {"_id": 1}}])"},
    {"one stage per filter entry", R"({"filter": {"a": 1, "b": {"$gt": 2}}})",
     R"([{"$match": {"a": 1}}, {"$match": {"b": {"$gt": 2}}}, {"$sort": {"_id": 1}}])"},
    {"an empty document value is dropped", R"({"filter": {"a": {}, "b": 1}})",
     R"([{"$match": {"b": 1}}, {"$sort": {"_id": 1}}])"},
    {"an empty $in inside a logical operator drops the operator",
     R"({"filter": {"$or": [{"uid": {"$in": []}}]}})", R"([{"$sort": {"_id": 1}}])"},
    {"a null $in inside $and drops only its condition",
     R"({"filter": {"$and": [{"uid": {"$in": null}}, {"k": 1}]}})",
     R"([{"$match": {"$and": [{"k": 1}]}}, {"$sort": {"_id": 1}}])"},
    {"an empty $in at the top matches the marker", R"({"filter": {"uid": {"$in": []}}})",
     R"([{"$match": {"uid": "dropBadValueEmptyArray"}}, {"$sort": {"_id": 1}}])"},
    {"an empty logical list gives no stage", R"({"filter": {"$nor": []}})", R"([{"$sort": {"_id": 1}}])"},
    {"a single $lookup", R"({"filter": {"$lookup": {"from": "u", "as": "x"}}})",
     R"([{"$lookup": {"from": "u", "as": "x"}}, {"$sort": {"_id": 1}}])"},
    {"sort id descending", R"({"sort": {"id": -1, "name": 1}})", R"([{"$sort": {"_id": -1, "name": 1}}])"},
    {"an empty sort gives no stage", R"({"sort": {}})", R"([])"},
    {"a sort that is no document gives no stage", R"({"sort": "name"})", R"([])"},
    {"skip and limit pass unchanged", R"({"skip": 10, "limit": "5"})",
     R"([{"$sort": {"_id": 1}}, {"$skip": 10}, {"$limit": "5"}])"},
    {"project passes unchanged", R"({"project": {"a": 1}})",
     R"([{"$sort": {"_id": 1}}, {"$project": {"a": 1}}])"},
    {"withCount counts the stages before the sort", R"({"filter": {"a": 1}, "withCount": true, "limit": 2})",
     R"([{"$match": {"a": 1}}, {"$sort": {"_id": 1}}, {"$limit": 2}])", 1},
    {"withCount false", R"({"withCount": false})", R"([{"$sort": {"_id": 1}}])"},
    {"withoutBody stops after the filter", R"({"filter": {"a": 1}, "withoutBody": true, "limit": 2})",
     R"([{"$match": {"a": 1}}])", 1, true},
};

// Runs `body` on a thread with a stack of `bytes`: the sanitizer build's
// frames are several times larger than a release build's, and the deepest
// accepted query must be walked in both.
void OnLargeStack(std::size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // The size has to be in the attributes before pthread_create reads them; a running thread's
  // stack cannot be enlarged afterwards.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create wants, so
  // `body` has to travel through the void pointer argument instead.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The const_cast is needed only because the thread argument is a non-const void pointer. The
  // lambda restores the const before it calls the body, so nothing is modified through it.
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  // The thread works on the caller's `body` by address, so this function may not return before it
  // has finished.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// The translation walks the query recursively; a query nested deeper than
// the readers accept is refused before it starts.
TEST(BuildFilterOldTest, QueriesNestedTooDeeplyAreRefused) {
  // 512 shifted left by 20 is 512 MiB. Building, copying and translating the nested value all
  // happen inside the lambda, and so on the large stack.
  OnLargeStack(std::size_t{512} << 20, [] {
    // Tests both sides of the limit: exactly kMaxDepth levels must build, one more must be
    // refused.
    for (int levels : {json::kMaxDepth, json::kMaxDepth + 1}) {
      json::Value filter = json::Value::object();
      // Counting starts at 2 because the innermost empty map and the outer query map already make
      // two levels. For levels = 4 the loop wraps twice (i = 2 and 3), which gives 1 + 2 + 1 = 4
      // maps.
      for (int i = 2; i < levels; ++i) filter = json::Value{{"a", std::move(filter)}};
      const json::Value query = {{"filter", std::move(filter)}};  // `levels` maps in all
      const bool accepted = levels <= json::kMaxDepth;
      for (auto build : {BuildFilterOld, BuildFilterLimitOld}) {
        // A builder changes its argument, so each one gets its own copy; the second would
        // otherwise see what the first left behind.
        json::Value copy = json::Copy(query);
        auto built = build(copy);
        EXPECT_EQ(built.ok(), accepted) << levels << ": " << (built.ok() ? "" : built.error().message());
        // The second condition guards error(): if a query that is too deep were accepted, the
        // check above has already reported it and there is no error to read.
        if (!accepted && !built.ok()) {
          EXPECT_EQ(built.error().message(), json::DepthError().message());
        }
      }
    }
  });
}

// Runs the same table as the BuildFilterLimitOld test below, so a row belongs in kCommonCases only
// if both builders give identical stages for it.
TEST(BuildFilterOldTest, CommonStages) {
  for (const auto& c : kCommonCases) ExpectTranslation(BuildFilterOld, c);
}

TEST(BuildFilterLimitOldTest, CommonStages) {
  for (const auto& c : kCommonCases) ExpectTranslation(BuildFilterLimitOld, c);
}

TEST(BuildFilterOldTest, JoinsAndGroups) {
  // Stage order specific to BuildFilterOld: joins from $lookups come before the $match. The names
  // in groupFields also become a closing $project, merged with the leading $lookups projection and
  // the query's own: a from $lookups, b from project and n from groupFields end as {a: 1, b: 1, n:
  // 1}.
  const TranslationCase cases[] = {
      {"$lookups joins run before the filter", R"({"filter": {"$lookups": [{"from": "j"}], "a": 1}})",
       R"([{"$lookup": {"from": "j"}}, {"$match": {"a": 1}}, {"$sort": {"_id": 1}}])"},
      {"groupBy with groupFields; modelId becomes model when grouped",
       R"({"filter": {"modelId": "m"}, "groupBy": {"m": "$model"}, "groupFields": {"total": {"$sum": 1}}})",
       R"([{"$match": {"model": "m"}}, {"$group": {"_id": {"m": "$model"}, "total": {"$sum": 1}}},
           {"$sort": {"_id": 1}}, {"$project": {"total": 1}}])"},
      {"modelId without a group", R"({"filter": {"modelId": "m"}})",
       R"([{"$match": {"model._id": "m"}}, {"$sort": {"_id": 1}}])"},
      {"groupFields alone groups by null", R"({"filter": {}, "groupFields": {"n": {"$sum": 1}}})",
       R"([{"$group": {"_id": null, "n": {"$sum": 1}}}, {"$sort": {"_id": 1}}, {"$project": {"n": 1}}])"},
      {"a group joins a leading projection; joins after it run after grouping",
       R"({"filter": {"$lookups": [{"$project": {"a": 1}}, {"from": "j"}]}, "groupBy": {"a": "$a"},
           "groupFields": {"n": {"$sum": 1}}, "project": {"b": 1}})",
       R"([{"$group": {"_id": {"a": "$a"}, "n": {"$sum": 1}}}, {"$lookup": {"from": "j"}},
           {"$sort": {"_id": 1}}, {"$project": {"a": 1, "b": 1, "n": 1}}])"},
      {"a leading join without projection is kept before the group",
       R"({"filter": {"$lookups": [{"from": "j"}]}, "groupBy": {"a": "$a"}})",
       R"([{"$lookup": {"from": "j"}}, {"$group": {"_id": {"a": "$a"}}}, {"$sort": {"_id": 1}}])"},
      {"an empty $lookups list takes no group", R"({"filter": {"$lookups": []}, "groupBy": {"a": "$a"}})",
       R"([{"$sort": {"_id": 1}}])"},
      {"a group given directly loses its id", R"({"filter": {}, "group": {"_id": "$k", "id": 1}})",
       R"([{"$group": {"_id": "$k"}}, {"$sort": {"_id": 1}}])"},
      {"no group without a filter", R"({"groupBy": {"a": "$a"}})", R"([{"$sort": {"_id": 1}}])"},
      {"withCount counts through the group",
       R"({"filter": {"k": 1}, "groupFields": {"n": {"$sum": 1}}, "withCount": true})",
       R"([{"$match": {"k": 1}}, {"$group": {"_id": null, "n": {"$sum": 1}}}, {"$sort": {"_id": 1}},
           {"$project": {"n": 1}}])",
       2},
  };
  for (const auto& c : cases) ExpectTranslation(BuildFilterOld, c);
}

TEST(BuildFilterLimitOldTest, JoinsAndGroups) {
  // Here an ungrouped query runs its $lookups joins after $skip and $limit, so only the documents
  // of the page are joined. With a group, a leading join moves in front of $group and later joins
  // run between $group and $sort. hasForeignKey counts only as a real true: the string "yes" is no
  // error, it just leaves queryLookupList unused.
  const TranslationCase cases[] = {
      {"hasForeignKey with sortFirst: filter before joins",
       R"({"filter": {"a": 1}, "hasForeignKey": true, "sortFirst": true, "queryLookupList": [{"from": "j"}]})",
       R"([{"$match": {"a": 1}}, {"$lookup": {"from": "j"}}, {"$sort": {"_id": 1}}])"},
      {"hasForeignKey without sortFirst: joins before filter",
       R"({"filter": {"a": 1}, "hasForeignKey": true, "queryLookupList": [{"from": "j"}]})",
       R"([{"$lookup": {"from": "j"}}, {"$match": {"a": 1}}, {"$sort": {"_id": 1}}])"},
      {"queryLookupList is ignored without hasForeignKey",
       R"({"filter": {"a": 1}, "hasForeignKey": "yes", "queryLookupList": [{"from": "j"}]})",
       R"([{"$match": {"a": 1}}, {"$sort": {"_id": 1}}])"},
      {"a queryLookupList that is no list counts as empty",
       R"({"filter": {"a": 1}, "hasForeignKey": true, "queryLookupList": "x"})",
       R"([{"$match": {"a": 1}}, {"$sort": {"_id": 1}}])"},
      {"$lookups joins run after paging",
       R"({"filter": {"$lookups": [{"from": "j"}], "a": 1}, "skip": 0, "limit": 10})",
       R"([{"$match": {"a": 1}}, {"$sort": {"_id": 1}}, {"$skip": 0}, {"$limit": 10}, {"$lookup": {"from": "j"}}])"},
      {"modelId keeps the reference form",
       R"({"filter": {"modelId": "m"}, "groupFields": {"n": {"$sum": 1}}})",
       R"([{"$match": {"model._id": "m"}}, {"$group": {"_id": null, "n": {"$sum": 1}}}, {"$sort": {"_id": 1}},
           {"$project": {"n": 1}}])"},
      {"joins after the group run once, before paging",
       R"({"filter": {"$lookups": [{"$project": {"n": 1}}, {"$group": {"_id": "$k"}}, {"from": "j"}]}, "limit": 1})",
       R"([{"$group": {"_id": "$k"}}, {"$lookup": {"from": "j"}}, {"$sort": {"_id": 1}}, {"$limit": 1},
           {"$project": {"n": 1}}])"},
      {"withoutBody counts before the group",
       R"({"filter": {"k": 1}, "groupFields": {"n": {"$sum": 1}}, "withoutBody": true})",
       R"([{"$match": {"k": 1}}])", 1, true},
      {"a leading join without projection is kept before the group",
       R"({"filter": {"$lookups": [{"from": "j"}], "a": 1}, "groupBy": {"a": "$a"}, "limit": 1})",
       R"([{"$match": {"a": 1}}, {"$lookup": {"from": "j"}}, {"$group": {"_id": {"a": "$a"}}}, {"$sort": {"_id": 1}},
           {"$limit": 1}])"},
      {"a leading join and one after the group each run once",
       R"({"filter": {"$lookups": [{"from": "j"}, {"from": "k"}]}, "groupBy": {"a": "$a"}})",
       R"([{"$lookup": {"from": "j"}}, {"$group": {"_id": {"a": "$a"}}}, {"$lookup": {"from": "k"}},
           {"$sort": {"_id": 1}}])"},
  };
  for (const auto& c : cases) ExpectTranslation(BuildFilterLimitOld, c);
}

TEST(QueryTranslationTest, Errors) {
  struct Case {
    const char* query;
    // The complete message, compared for equality, so rewording one in the translation breaks its
    // row. Refused operators must be named exactly as they were written, dollar sign included.
    const char* error;
  } cases[] = {
      {R"({"filter": [1]})", "filter格式不正确"},
      {R"({"filter": "x"})", "filter格式不正确"},
      {R"({"filter": {"$lookups": {"from": "j"}}})", "$lookups的值数据格式不正确"},
      {R"({"filter": {"$lookups": ["j"]}})", "$lookups的值数据格式不正确"},
      {R"({"filter": {"$lookups": [{"$project": 1}]}})",
       "$lookups的关联查询时内部project格式错误，不是document"},
      {R"({"withoutBody": "true"})", "withoutBody格式不正确"},
      {R"({"withCount": 1})", "withCount格式不正确"},
      {R"({"filter": {"$where": "this.a == 1"}})", "查询中不允许使用运算符$where"},
      {R"({"filter": {"a": {"$elemMatch": {"$where": "1"}}}})", "查询中不允许使用运算符$where"},
      {R"({"filter": {"$expr": {"$function": {}}}})", "查询中不允许使用运算符$function"},
      {R"({"filter": {}, "groupFields": {"x": {"$accumulator": {}}}})", "查询中不允许使用运算符$accumulator"},
      {R"({"filter": {"$lookup": {"from": "u", "pipeline": [{"$match": {"$where": "1"}}]}}})",
       "查询中不允许使用运算符$where"},
  };
  // Both builders must refuse each query with the same text, whatever their differences in stage
  // order.
  for (auto build : {BuildFilterOld, BuildFilterLimitOld}) {
    for (const auto& c : cases) {
      json::Value query = J(c.query);
      auto built = build(query);
      // This ASSERT sits in the test body itself, so the first query that is wrongly accepted ends
      // the whole test, unlike a failure inside ExpectTranslation.
      ASSERT_FALSE(built.ok()) << c.query;
      EXPECT_EQ(built.error().message(), c.error) << c.query;
    }
  }
}

// A value compared by $eq, $in and the like may hold any keys; an operator in
// operator position is still refused, at any depth of the filter.
TEST(QueryTranslationTest, OperatorsAreRefusedOnlyWhereTheyAreOperators) {
  // What surrounds an operator decides. In a field condition the operand of $eq, $in or $ne is
  // plain data, so a $where key inside it builds. $not and $and hold further conditions and are
  // searched. Under $expr, $eq is an expression whose operands are evaluated, so a $function
  // inside it is refused.
  struct Case {
    const char* query;
    const char* error;  // "" : builds
  } cases[] = {
      {R"({"filter": {"name": {"$eq": {"$where": "x"}}}})", ""},
      {R"({"filter": {"name": {"$in": [{"$where": "x"}], "$ne": {"$function": 1}}}})", ""},
      {R"({"filter": {"$or": [{"name": {"$eq": {"$where": "x"}}}]}})", ""},
      {R"({"filter": {"name": {"first": {"$where": "x"}}}})", ""},  // an embedded document to compare
      {R"({"filter": {"tags": {"$elemMatch": {"$eq": {"$where": "x"}}}}})", ""},
      {R"({"filter": {"name": {"$where": "x"}}})", "查询中不允许使用运算符$where"},
      {R"({"filter": {"name": {"$not": {"$where": "x"}}}})", "查询中不允许使用运算符$where"},
      {R"({"filter": {"$and": [{"$where": "x"}]}})", "查询中不允许使用运算符$where"},
      {R"({"filter": {"$expr": {"$eq": ["$a", {"$function": {}}]}}})", "查询中不允许使用运算符$function"},
  };
  for (auto build : {BuildFilterOld, BuildFilterLimitOld}) {
    for (const auto& c : cases) {
      json::Value query = J(c.query);
      auto built = build(query);
      // Looks at the first character because `error` is a plain C string, where comparing with ==
      // would compare pointers.
      if (*c.error == '\0') {
        EXPECT_TRUE(built.ok()) << c.query << ": " << built.error().message();
      } else {
        ASSERT_FALSE(built.ok()) << c.query;
        EXPECT_EQ(built.error().message(), c.error) << c.query;
      }
    }
  }
}

TEST(QueryTranslationTest, TheCallersFilterIsChanged) {
  // Holds one thing for each kind of edit the checks below look for: an empty document as a filter
  // value, and groupFields without a ready-made group. There is no $lookups entry, which matters
  // for the last check.
  json::Value query = J(R"({"filter": {"a": {}, "b": 1, "c": {"$or": [{"x": {"$in": []}}]}},
                            "groupFields": {"n": {"$sum": 1}}})");
  // The pipeline itself is thrown away; this test is about what the builder leaves in `query`.
  ASSERT_TRUE(BuildFilterOld(query).ok());
  EXPECT_FALSE(query["filter"].contains("a")) << "an empty document entry is removed";
  EXPECT_FALSE(query.contains("groupFields"));
  // The input never had this key. The check makes sure that turning groupFields into a $group
  // stage leaves no intermediate entry in the caller's query.
  EXPECT_FALSE(query.contains("group"));
  // The query came without $lookups, yet the builder leaves a list there, so code that reads the
  // filter afterwards finds one key more than it put in.
  EXPECT_TRUE(query["filter"]["$lookups"].is_array());
}

TEST(RemoveEmptyOrNilArrayTest, Table) {
  // An empty or null $in standing alone becomes the marker string; as a field's value it takes the
  // field with it. Removal does not climb through plain documents, so {"a": {"b": {"$in": null}}}
  // keeps an empty "a". Lists do drop elements that are or become empty documents, and a $and left
  // with no elements disappears. Keys are renamed on the way, userId to user._id for example.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"$in": []})", R"("dropBadValueEmptyArray")"},
      {R"({"$in": null})", R"("dropBadValueEmptyArray")"},
      {R"({"$in": [1], "$nin": []})", R"({"$in": [1]})"},
      {R"({"a": {"$in": []}, "b": 1})", R"({"b": 1})"},
      {R"({"$and": [{"a": {"$in": []}}]})", R"({})"},
      {R"({"userId": {"$in": ["x"]}, "id": 1, "requestId": 2})",
       R"({"user._id": {"$in": ["x"]}, "_id": 1, "request._id": 2})"},
      {R"({"a": {"b": {"$in": null}}})", R"({"a": {}})"},
      {R"([{"a": {"$in": []}}, {"b": 1}, 3, {}])", R"([{"b": 1}, 3])"},
      {R"("text")", R"("text")"},
      {R"(null)", R"(null)"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveEmptyOrNilArray(J(c.in)), J(c.out)) << c.in;
}

TEST(ConvertKeyTest, Table) {
  // The two conversions differ only for the keys of a top-level document: one turns _id into id,
  // the other id into _id. Nested documents and list elements get id in both, even when the list
  // is the root. If both keys are present, the one being renamed wins: {"_id": "a", "id": "old"}
  // gives {"id": "a"} or {"_id": "old"}.
  struct Case {
    const char* in;
    const char* underline;  // ConvertKeyUnderlineID
    const char* id;         // ConvertKeyID
  } cases[] = {
      {R"({"_id": "a", "id": "old"})", R"({"id": "a"})", R"({"_id": "old"})"},
      {R"({"id": "a", "parent": {"_id": "b"}})", R"({"id": "a", "parent": {"id": "b"}})",
       R"({"_id": "a", "parent": {"id": "b"}})"},
      {R"({"_id": {"_id": "x"}, "l": [{"_id": 1}, 2]})", R"({"id": {"id": "x"}, "l": [{"id": 1}, 2]})",
       R"({"_id": {"id": "x"}, "l": [{"id": 1}, 2]})"},
      {R"({"id": {"_id": "x", "id": "y"}})", R"({"id": {"id": "x"}})", R"({"_id": {"id": "x"}})"},
      {R"([{"id": "a"}, {"_id": "b"}])", R"([{"id": "a"}, {"id": "b"}])", R"([{"id": "a"}, {"id": "b"}])"},
      {R"("s")", R"("s")", R"("s")"},
      {R"(null)", R"(null)", R"(null)"},
  };
  for (const auto& c : cases) {
    // Two separate parses, because the conversion works in place and the second call would
    // otherwise start from converted keys.
    json::Value a = J(c.in), b = J(c.in);
    EXPECT_EQ(ConvertKeyUnderlineID(a), J(c.underline)) << c.in;
    // The return value alone would not show that the argument was changed too, so it is checked
    // separately.
    EXPECT_EQ(a, J(c.underline)) << "in place: " << c.in;
    EXPECT_EQ(ConvertKeyID(b), J(c.id)) << c.in;
  }
}

}  // namespace
}  // namespace sms::mongodb
