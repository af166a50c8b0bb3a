// MULTI/EXEC around queued commands, and the replies taken back out of EXEC.
#pragma once

#include <string>
#include <vector>

#include "src/redisdb/redisdb.h"

namespace sms::redisdb::internal {

std::vector<std::vector<std::string>> WrapInTransaction(
    const std::vector<std::vector<std::string>>& commands);

// From the replies of MULTI, the queued commands and EXEC: the replies inside
// EXEC's array. A command the server refused to queue fails the whole
// transaction with that command's error (the server discards it).
Result<std::vector<Reply>> UnwrapTransaction(std::vector<Reply> replies);

}  // namespace sms::redisdb::internal
