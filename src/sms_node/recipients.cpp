/*
 * Turns a job's recipient settings into one comma-joined phone text. ResolveRecipients builds a
 * user filter, either from the chosen identifiers or from the designer's query through
 * RangeFilter, sends it to the core service and hands the reply to PhoneText. RangeFilter rewrites
 * the query as JSON text, parses it back and then converts creation-time values, trying period
 * keywords before date-time texts. The clock is passed down through the calls, so a resolution can
 * run against a fixed time.
 */
#include "src/sms_node/recipients.h"

#include <charconv>
#include <unordered_map>

#include "src/logger/logger.h"

namespace sms::sms_node {
namespace {

constexpr std::string_view kCreateTime = "createTime";
constexpr std::string_view kOr = "$or";

// A text read as a date-time with the layout derived from its own shape.
std::optional<timex::Time> ReadDateTime(const std::string& text) {
  // The text itself supplies the layout, and the local zone is used for reading it. A failed read
  // is not an error: nullopt lets the callers leave the text as it was given.
  auto read = timex::ConvertStringToTime(timex::FormatTimeFormat(text), text, timex::Location::kLocal);
  if (!read.ok()) return std::nullopt;
  return *read;
}

// The bound an operator with a period keyword stands for: "$gte" and "$lt"
// compare with the period's start, "$gt" and "$lte" with its end (and become
// "$gte" and "$lt", so that "after today" starts at tomorrow's midnight).
std::optional<std::pair<std::string, timex::Time>> PeriodBound(const std::string& op,
                                                               const timex::Range& range) {
  if (op == "$gte") return std::pair{std::string("$gte"), range.start};
  if (op == "$lt") return std::pair{std::string("$lt"), range.start};
  if (op == "$gt") return std::pair{std::string("$gte"), range.end};
  if (op == "$lte") return std::pair{std::string("$lt"), range.end};
  // Operators such as "$ne" have no bound to a period, so the caller keeps their operand.
  return std::nullopt;
}

// Builds an operator object in which converted bounds take precedence over
// operands kept as given; two bounds on one operator keep the stricter one.
class OperatorBuilder {
 public:
  void Keep(const std::string& op, const json::Value& operand) {
    // A bound already set wins over a raw operand, and Bound overwrites a raw one stored earlier,
    // so the visiting order does not matter: {"$gt": today, "$gte": 5} gives only "$gte" with
    // tomorrow's midnight.
    if (!bounds_.contains(op)) out_[op] = json::Copy(operand);
  }

  void Bound(const std::string& op, timex::Time time) {
    auto it = bounds_.find(op);
    if (it != bounds_.end()) {  // only "$gte" and "$lt" can be met twice (renamed "$gt", "$lte")
      // For "$lt" the earlier time is stricter, for "$gte" the later one. If "$gte" and "$gt" both
      // name today and today is 17 May, the bounds are 17 May and 18 May 00:00, and 18 May stays.
      const bool stricter = op == "$lt" ? time < it->second : time > it->second;
      if (!stricter) return;
    }
    bounds_[op] = time;
    out_[op] = timex::FormatRFC3339(time);
  }

  json::Value Take() { return std::move(out_); }

 private:
  json::Value out_ = json::Value::object();
  std::unordered_map<std::string, timex::Time> bounds_;
};

json::Value ConvertOperators(const json::Value& operators, const timex::Clock& now) {
  OperatorBuilder builder;
  for (const auto& [op, operand] : operators.items()) {
    if (!operand.is_string()) {
      builder.Keep(op, operand);
      continue;
    }
    const std::string& text = operand.get_ref<const std::string&>();
    if (auto range = timex::KeywordRange(text, now)) {
      if (auto bound = PeriodBound(op, *range)) {
        builder.Bound(bound->first, bound->second);
      } else {
        builder.Keep(op, operand);
      }
    } else if (auto time = ReadDateTime(text)) {
      // A date-time is an instant, not a period, so the operator keeps its name: "$gt" stays
      // "$gt".
      builder.Bound(op, *time);
    } else {
      builder.Keep(op, operand);
    }
  }
  return builder.Take();
}

// Converts the "createTime" member of `object`, if it has one.
void ConvertMember(json::Value& object, const timex::Clock& now) {
  auto it = object.find(kCreateTime);
  if (it != object.end()) *it = ConvertCreateTime(*it, now);
}

}  // namespace

json::Value RecordFilter(const std::vector<GeneralIDName>& users) {
  json::Value ids = json::Value::array();
  for (const auto& user : users) ids.push_back(user.ID);
  return {{"_id", {{"$in", std::move(ids)}}}};
}

json::Value ConvertCreateTime(const json::Value& value, const timex::Clock& now) {
  if (value.is_object()) return ConvertOperators(value, now);
  if (!value.is_string()) return value;
  const std::string& text = value.get_ref<const std::string&>();
  if (auto range = timex::KeywordRange(text, now))
    return {{"$gte", timex::FormatRFC3339(range->start)}, {"$lt", timex::FormatRFC3339(range->end)}};
  if (auto time = ReadDateTime(text)) return timex::FormatRFC3339(*time);
  return value;
}

Result<json::Value> RangeFilter(const Context& ctx, const Query& query, const timex::Clock& now) {
  json::Value source;  // copied member by member: the library's copy recurses once per level
  // Without a query, source stays null, is written as "null" and leaves at the object check below
  // as a null filter.
  if (query) {
    source = json::Value::object();
    for (const auto& [name, value] : *query) source[name] = json::Copy(value);
  }
  auto written = json::Marshal(source);
  if (!written.ok()) {
    logger::WithContext(ctx).Errorf("流程中序列化过滤参数失败:{}", written.error().message());
    return written.error();
  }
  // Replacing in the written text reaches names and string values at every depth in one pass. The
  // output is not scanned again, so "x@#@#$y" becomes "x@#$y".
  auto read = json::Parse(text::ReplaceAll(*written, "@#$", "$"));
  if (!read.ok()) {
    logger::WithContext(ctx).Errorf("流程中解序列化过滤参数失败:{}", read.error().message());
    return read.error();
  }
  json::Value rewritten = std::move(*read);
  auto filter_it = rewritten.is_object() ? rewritten.find("filter") : rewritten.end();
  json::Value filter =
      filter_it != rewritten.end() && filter_it->is_object() ? std::move(*filter_it) : std::move(rewritten);
  if (!filter.is_object()) return filter;
  ConvertMember(filter, now);
  auto or_it = filter.find(kOr);
  if (or_it != filter.end() && or_it->is_array()) {
    for (auto& element : *or_it)
      if (element.is_object()) ConvertMember(element, now);
  }
  return filter;
}

std::string PhoneText(const std::vector<UserRecord>& users) {
  std::unordered_map<std::string, const UserRecord*> by_id;
  std::vector<std::string> ids;
  for (const auto& user : users) {
    auto id = user.find("id");
    if (id == user.end() || !id->second.is_string()) continue;
    // For the records u1/p1, u2/p2, u1/p9 the map ends with u1 pointing to the third record while
    // ids holds u1, u2, u1, which gives "p9,p2,p9". The pointers stay valid because users is not
    // changed here.
    by_id[id->second.get<std::string>()] = &user;
    ids.push_back(id->second.get<std::string>());
  }
  std::string text;
  for (const auto& id : ids) {
    const UserRecord& user = *by_id.at(id);
    auto phone = user.find("phone");
    if (phone == user.end() || !phone->second.is_string()) continue;
    const std::string& number = phone->second.get_ref<const std::string&>();
    if (number.empty()) continue;  // an empty entry would make the provider refuse the whole list
    if (!text.empty()) text += ',';
    text += number;
  }
  return text;
}

Result<Recipients> ResolveRecipients(const Context& ctx, api::Client& client, const std::string& project,
                                     const SmsHandlerConfig& config, const timex::Clock& now) {
  json::Value filter;
  if (config.SelectType == kRangeSelection) {
    auto range = RangeFilter(ctx, config.Query, now);
    // RangeFilter has already logged its error, so it is passed on without a second log line.
    if (!range.ok()) return range.error();
    filter = std::move(*range);
  } else {
    if (config.Users.empty()) {
      logger::WithContext(ctx).Debugf("记录选择长度为0");
      // The absent phones differ from the empty text that a query without matches gives.
      return Recipients{};
    }
    filter = RecordFilter(config.Users);
  }
  const json::Value user_query = {{"filter", std::move(filter)}, {"project", {{"id", 1}, {"phone", 1}}}};
  api::Headers headers = {{api::kProjectHeader, project}};
  std::vector<UserRecord> users;
  Status found = client.FindUserQuery(ctx, headers, user_query, users);
  if (!found.ok()) {
    logger::WithContext(ctx).Errorf("查询用户列表失败:{}", found.message());
    return found.error();
  }
  // Copying every record into one value costs time, so it is done only when debug output is on.
  if (logger::Enabled(logger::Level::kDebug)) {
    json::Value raw = json::Value::array();
    for (const auto& user : users) raw.push_back(json::Value(user));
    logger::WithContext(ctx).Debugf("userInfoListRaw:{}\n", StructText(raw));
  }
  return Recipients{PhoneText(users)};
}

}  // namespace sms::sms_node
