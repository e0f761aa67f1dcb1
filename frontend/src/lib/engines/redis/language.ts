/** The Redis editor's line-oriented highlighting: command, strings, numbers and option words. */
import { StreamLanguage, type StreamParser, type StringStream } from '@codemirror/language';

export const REDIS_OPTIONS = new Set(
	'MATCH COUNT TYPE EX PX EXAT PXAT NX XX GT LT KEEPTTL PERSIST LIMIT OFFSET WITHSCORES WITHVALUES WEIGHTS AGGREGATE SUM MIN MAX ASC DESC ALPHA REV BYSCORE BYLEX STREAMS BLOCK NOMKSTREAM MAXLEN MINID ID IDLE RETRYCOUNT FORCE JUSTID CH INCR GET SET MKSTREAM ABSTTL REPLACE COPY DB BEFORE AFTER LEFT RIGHT ENCODING FREQ REFCOUNT IDLETIME SAMPLES RANK FULL'.split(' ')
);

export type RedisToken = 'keyword' | 'string' | 'number' | null;

interface LineState {
	/** Whether the line's first word has been read. */
	sawCommand: boolean;
}

/** One token of a line: the command and option words are keywords. */
export function readToken(stream: StringStream, state: LineState): RedisToken {
	if (stream.sol()) state.sawCommand = false;
	if (stream.eatSpace()) return null;
	const ch = stream.peek();
	if (ch === '"' || ch === "'") {
		stream.next();
		let escaped = false;
		let c: string | void;
		while ((c = stream.next()) !== undefined) {
			if (c === ch && !escaped) break;
			escaped = !escaped && c === '\\';
		}
		state.sawCommand = true;
		return 'string';
	}
	stream.match(/^[^\s"']+/);
	const word = stream.current();
	if (!state.sawCommand) {
		state.sawCommand = true;
		return 'keyword';
	}
	if (/^-?\d+(\.\d+)?$/.test(word)) return 'number';
	if (REDIS_OPTIONS.has(word.toUpperCase())) return 'keyword';
	return null;
}

const parser: StreamParser<LineState> = {
	name: 'redis',
	startState: () => ({ sawCommand: false }),
	token: readToken,
	languageData: { commentTokens: {} }
};

export const redisLanguage = StreamLanguage.define(parser);
