import type { CompletionEntry } from '../completions';

/** The Redis editor's command list: [command, description]. */
const COMMANDS: Array<[string, string]> = [
	['GET', 'Get key value'], ['SET', 'Set key value'], ['DEL', 'Delete key'], ['EXISTS', 'Check whether keys exist'],
	['KEYS', 'Find keys by pattern'], ['SCAN', 'Iterate keys'], ['EXPIRE', 'Set a key timeout in seconds'],
	['TTL', 'Remaining time to live'], ['PERSIST', 'Remove the timeout'], ['RENAME', 'Rename a key'],
	['TYPE', 'Type of a key'], ['MGET', 'Get several values'], ['MSET', 'Set several values'],
	['INCR', 'Increment by one'], ['DECR', 'Decrement by one'], ['INCRBY', 'Increment by a number'],
	['DECRBY', 'Decrement by a number'], ['APPEND', 'Append to a value'], ['STRLEN', 'Length of a value'],
	['SETEX', 'Set a value with a timeout'], ['SETNX', 'Set a value if the key is missing'],
	['HGET', 'Get a hash field'], ['HSET', 'Set hash fields'], ['HDEL', 'Delete hash fields'],
	['HGETALL', 'All fields and values of a hash'], ['HKEYS', 'All fields of a hash'], ['HVALS', 'All values of a hash'],
	['HEXISTS', 'Check whether a hash field exists'], ['HLEN', 'Number of hash fields'], ['HMGET', 'Get several hash fields'],
	['HMSET', 'Set several hash fields'], ['HINCRBY', 'Increment a hash field'], ['LPUSH', 'Prepend to a list'],
	['RPUSH', 'Append to a list'], ['LPOP', 'Remove the first element'], ['RPOP', 'Remove the last element'],
	['LRANGE', 'A range of list elements'], ['LLEN', 'Length of a list'], ['LINDEX', 'A list element by index'],
	['LSET', 'Set a list element by index'], ['LREM', 'Remove list elements'], ['LTRIM', 'Trim a list to a range'],
	['SADD', 'Add set members'], ['SREM', 'Remove set members'], ['SMEMBERS', 'All members of a set'],
	['SISMEMBER', 'Check set membership'], ['SCARD', 'Number of set members'], ['SUNION', 'Union of sets'],
	['SINTER', 'Intersection of sets'], ['SDIFF', 'Difference of sets'], ['SPOP', 'Remove random members'],
	['SRANDMEMBER', 'Random members'], ['ZADD', 'Add sorted-set members'], ['ZREM', 'Remove sorted-set members'],
	['ZRANGE', 'A range of sorted-set members'], ['ZREVRANGE', 'A range, highest score first'],
	['ZRANGEBYSCORE', 'Members by score range'], ['ZRANK', 'Rank of a member'], ['ZREVRANK', 'Rank, highest first'],
	['ZSCORE', 'Score of a member'], ['ZCARD', 'Number of sorted-set members'], ['ZCOUNT', 'Members in a score range'],
	['ZINCRBY', 'Increment a score'], ['PUBLISH', 'Post a message to a channel'], ['SUBSCRIBE', 'Listen to channels'],
	['UNSUBSCRIBE', 'Stop listening to channels'], ['PSUBSCRIBE', 'Listen to channel patterns'],
	['MULTI', 'Start a transaction'], ['EXEC', 'Run the transaction'], ['DISCARD', 'Drop the transaction'],
	['WATCH', 'Watch keys for the transaction'], ['UNWATCH', 'Forget watched keys'], ['INFO', 'Server information'],
	['CONFIG', 'Server configuration'], ['FLUSHDB', 'Flush the current database'], ['FLUSHALL', 'Flush all databases'],
	['DBSIZE', 'Number of keys'], ['PING', 'Ping the server'], ['ECHO', 'Echo a message'], ['SELECT', 'Select database']
];

const FAVOURED = new Set(['GET', 'SET', 'DEL', 'EXISTS', 'HGET', 'HSET', 'HGETALL', 'LPUSH', 'RPUSH', 'LRANGE', 'SADD',
	'SMEMBERS', 'ZADD', 'ZRANGE']);
const DANGEROUS = new Set(['FLUSHDB', 'FLUSHALL']);

export function redisCompletions(): CompletionEntry[] {
	return COMMANDS.map(([label, info]) => ({
		label,
		type: 'keyword' as const,
		info,
		boost: FAVOURED.has(label) ? 0 : DANGEROUS.has(label) ? -2 : -1
	}));
}
