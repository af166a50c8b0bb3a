// The table of the platform API client's collection operations.
//
// Every operation that builds its URL from a fixed path and hands the request
// to one of the five request operations is one row here:
//   X(SHAPE, Name, method, "path format")
// SHAPE names the argument list (see client.h); "%s" in the path format is
// replaced, in order, by the identifiers the shape takes (a table name, then a
// record identifier). The Client interface, its implementation and the
// catalogue `kOperations` are all generated from this one list.
#pragma once

// clang-format off
#define SMS_API_OPERATIONS(X)                                                   \
  /* event service */                                                           \
  X(QUERY, FindEventQuery, kGet, "event/event")                                 \
  X(ID, FindEventById, kGet, "event/event/%s")                                  \
  X(DATA, SaveEvent, kPost, "event/event")                                      \
  X(ID, DelEventById, kDelete, "event/event/%s")                                \
  X(ID_DATA, UpdateEventById, kPatch, "event/event/%s")                         \
  X(ID_DATA, ReplaceEventById, kPut, "event/event/%s")                          \
  X(QUERY, FindHandlerQuery, kGet, "event/eventHandler")                        \
  X(ID, FindHandlerById, kGet, "event/eventHandler/%s")                         \
  X(DATA, SaveHandler, kPost, "event/eventHandler")                             \
  X(ID, DelHandlerById, kDelete, "event/eventHandler/%s")                       \
  X(ID_DATA, UpdateHandlerById, kPatch, "event/eventHandler/%s")                \
  X(ID_DATA, ReplaceHandlerById, kPut, "event/eventHandler/%s")                 \
  /* core service */                                                            \
  X(QUERY, FindModelQuery, kGet, "core/model")                                  \
  X(ID, FindModelById, kGet, "core/model/%s")                                   \
  X(DATA, SaveModel, kPost, "core/model")                                       \
  X(ID, DelModelById, kDelete, "core/model/%s")                                 \
  X(ID_DATA, UpdateModelById, kPatch, "core/model/%s")                          \
  X(ID_DATA, ReplaceModelById, kPut, "core/model/%s")                           \
  X(QUERY, FindNodeQuery, kGet, "core/node")                                    \
  X(ID, FindNodeById, kGet, "core/node/_id/%s")                                 \
  X(ID, FindTagsById, kGet, "core/node/tag/%s")                                 \
  X(DATA, SaveNode, kPost, "core/node")                                         \
  X(ID, DelNodeById, kDelete, "core/node/%s")                                   \
  X(ID_DATA, UpdateNodeById, kPatch, "core/node/%s")                            \
  X(ID_DATA, ReplaceNodeById, kPut, "core/node/%s")                             \
  X(QUERY, FindSettingQuery, kGet, "core/setting")                              \
  X(ID, FindSettingById, kGet, "core/setting/%s")                               \
  X(DATA, SaveSetting, kPost, "core/setting")                                   \
  X(ID, DelSettingById, kDelete, "core/setting/%s")                             \
  X(DATA, UpdateSettingById, kPatch, "core/setting")                            \
  X(DATA, ReplaceSettingById, kPut, "core/setting")                             \
  X(QUERY, FindUserQuery, kGet, "core/user")                                    \
  X(ID, FindUserById, kGet, "core/user/%s")                                     \
  X(DATA, SaveUser, kPost, "core/user")                                         \
  X(ID, DelUserById, kDelete, "core/user/%s")                                   \
  X(ID_DATA, UpdateUserById, kPatch, "core/user/%s")                            \
  X(ID_DATA, ReplaceUserById, kPut, "core/user/%s")                             \
  X(QUERY, FindLogQuery, kGet, "core/log")                                      \
  X(ID, FindLogById, kGet, "core/log/%s")                                       \
  X(DATA, SaveLog, kPost, "core/log")                                           \
  X(ID, DelLogById, kDelete, "core/log/%s")                                     \
  X(ID_DATA, UpdateLogById, kPatch, "core/log/%s")                              \
  X(ID_DATA, ReplaceLogById, kPut, "core/log/%s")                               \
  X(QUERY, FindSystemVariableQuery, kGet, "core/systemVariable")                \
  X(ID, FindSystemVariableById, kGet, "core/systemVariable/%s")                 \
  X(DATA, SaveSystemVariable, kPost, "core/systemVariable")                     \
  X(ID, DelSystemVariableById, kDelete, "core/systemVariable/%s")               \
  X(ID_DATA, UpdateSystemVariableById, kPatch, "core/systemVariable/%s")        \
  X(ID_DATA, ReplaceSystemVariableById, kPut, "core/systemVariable/%s")         \
  X(ID, FindDepartmentById, kGet, "core/department/%s")                         \
  X(QUERY, GetLatest, kGet, "core/data/latest")                                 \
  X(DATA, PostLatest, kPost, "core/data/latest")                                \
  X(QUERY, GetQuery, kGet, "core/data/query")                                   \
  X(DATA, PostQuery, kPost, "core/data/query")                                  \
  /* ext service */                                                             \
  X(QUERY, FindTableQuery, kGet, "ext/table")                                   \
  X(ID, FindTableById, kGet, "ext/table/%s")                                    \
  X(DATA, SaveTable, kPost, "ext/table")                                        \
  X(ID, DelTableById, kDelete, "ext/table/%s")                                  \
  X(ID_DATA, UpdateTableById, kPatch, "ext/table/%s")                           \
  X(ID_DATA, ReplaceTableById, kPut, "ext/table/%s")                            \
  X(TABLE_QUERY, FindExtQuery, kGet, "ext/ext/%s")                              \
  X(TABLE_DATA, SaveExt, kPost, "ext/ext/%s")                                   \
  X(TABLE_DATA, SaveManyExt, kPost, "ext/ext/%s/many")                          \
  X(TABLE_ID, FindExtById, kGet, "ext/ext/%s/%s")                               \
  X(TABLE_ID, DelExtById, kDelete, "ext/ext/%s/%s")                             \
  X(TABLE_ANY, DelExtAll, kDelete, "ext/ext/%s")                                \
  X(TABLE_ID_DATA, UpdateExtById, kPatch, "ext/ext/%s/%s")                      \
  X(TABLE_QUERY_DATA, UpdateManyExt, kPatch, "ext/ext/many/%s")                 \
  X(TABLE_QUERY, DelManyExt, kDelete, "ext/ext/many/%s")                        \
  X(TABLE_ID_DATA, ReplaceExtById, kPut, "ext/ext/%s/%s")                       \
  /* warning service: every operation carries "archive" */                      \
  X(ARCHIVE_QUERY, FindWarnQuery, kGet, "warning/warning")                      \
  X(ID_ARCHIVE, FindWarnById, kGet, "warning/warning/%s")                       \
  X(DATA_ARCHIVE, SaveWarn, kPost, "warning/warning")                           \
  X(ID_ARCHIVE, DelWarnById, kDelete, "warning/warning/%s")                     \
  X(ID_ARCHIVE_DATA, UpdateWarnById, kPatch, "warning/warning/%s")              \
  X(ID_ARCHIVE_DATA, ReplaceWarnById, kPut, "warning/warning/%s")               \
  /* gateway service */                                                         \
  X(QUERY, FindGatewayQuery, kGet, "gateway/gateway")                           \
  X(ID, FindGatewayById, kGet, "gateway/gateway/%s")                            \
  X(ID, FindGatewayByType, kGet, "gateway/gateway/type/%s")                     \
  X(DATA, SaveGateway, kPost, "gateway/gateway")                                \
  X(ID, DelGatewayById, kDelete, "gateway/gateway/%s")                          \
  X(ID_DATA, UpdateGatewayById, kPatch, "gateway/gateway/%s")                   \
  X(ID_DATA, ReplaceGatewayById, kPut, "gateway/gateway/%s")                    \
  /* flow service (FindFlowTaskById has its own sequence) */                    \
  X(QUERY, FindFlowQuery, kGet, "flow/flow")                                    \
  X(ID, FindFlowById, kGet, "flow/flow/%s")                                     \
  X(DATA, SaveFlow, kPost, "flow/flow")                                         \
  X(ID, DelFlowById, kDelete, "flow/flow/%s")                                   \
  X(ID_DATA, UpdateFlowById, kPatch, "flow/flow/%s")                            \
  X(ID_DATA, ReplaceFlowById, kPut, "flow/flow/%s")                             \
  X(QUERY, FindFlowTaskQuery, kGet, "flow/flowTask")                            \
  X(DATA, SaveFlowTask, kPost, "flow/flowTask")                                 \
  X(ID, DelFlowTaskById, kDelete, "flow/flowTask/%s")                           \
  X(ID_DATA, UpdateFlowTaskById, kPatch, "flow/flowTask/%s")                    \
  X(ID_DATA, ReplaceFlowTaskById, kPut, "flow/flowTask/%s")                     \
  /* driver service (DriverConfig has its own sequence) */                      \
  X(ID_DATA, ChangeCommand, kPost, "driver/driver/%s/command")                  \
  X(DATA, BatchCommand, kPost, "driver/driver/batchRun")
// clang-format on
