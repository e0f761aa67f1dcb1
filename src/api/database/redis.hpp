// Commands of the Redis key browser: paged scans and reads, key and member
// edits, key creation, publish and subscribe.
#pragma once

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {

// At most this many keys asked of the server per scan step; the browser
// reaches a larger target over several steps.
inline constexpr std::uint64_t kRedisScanCountCap = 10000;
// Live subscriptions per connection: each holds a Redis connection and a
// thread of its own.
inline constexpr std::size_t kRedisSubscriptionsPerConnection = 8;

Task<JsonText> redis_scan_keys_paged(CommandCall& call);
Task<json> redis_hscan_paged(CommandCall& call);
Task<json> redis_sscan_paged(CommandCall& call);
Task<json> redis_lrange_paged(CommandCall& call);
Task<json> redis_zrange_paged(CommandCall& call);
Task<json> redis_xrevrange_paged(CommandCall& call);

Task<json> redis_memory_usage_exact(CommandCall& call);
Task<json> redis_delete_key(CommandCall& call);
Task<json> redis_rename_key(CommandCall& call);
Task<json> redis_set_ttl(CommandCall& call);
Task<json> redis_flush_database(CommandCall& call);

Task<json> redis_set_string(CommandCall& call);
Task<json> redis_xadd(CommandCall& call);
Task<json> redis_xdel(CommandCall& call);
Task<json> redis_create_key(CommandCall& call);

Task<json> redis_hset_field(CommandCall& call);
Task<json> redis_hdel_field(CommandCall& call);
Task<json> redis_hrename_field(CommandCall& call);
Task<json> redis_sadd(CommandCall& call);
Task<json> redis_srem(CommandCall& call);
Task<json> redis_zadd(CommandCall& call);
Task<json> redis_zrem(CommandCall& call);

Task<json> redis_lset_at(CommandCall& call);
Task<json> redis_lpush(CommandCall& call);
Task<json> redis_rpush(CommandCall& call);
Task<json> redis_lpop(CommandCall& call);
Task<json> redis_rpop(CommandCall& call);

Task<json> redis_publish(CommandCall& call);
Task<json> redis_subscribe(CommandCall& call);
Task<json> redis_unsubscribe(CommandCall& call);

}  // namespace korvanest::api
