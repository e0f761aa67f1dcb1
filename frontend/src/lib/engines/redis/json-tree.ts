/**
 * JSON read for showing as a tree: numbers keep the digits they were written
 * with (a 20-digit id is not rounded to a double), and an object that names a
 * key twice shows both entries, as the stored text holds them.
 */
export type JsonNode =
	| { kind: 'object'; entries: Array<[string, JsonNode]> }
	| { kind: 'array'; items: JsonNode[] }
	| { kind: 'string'; value: string }
	| { kind: 'number'; text: string }
	| { kind: 'boolean'; value: boolean }
	| { kind: 'null' };

/** The tree of a JSON text, or null when the text is not JSON (then it is shown as text). */
export function parseJsonTree(text: string): JsonNode | null {
	let at = 0;
	const ws = () => {
		while (at < text.length && ' \t\n\r'.includes(text[at]!)) at++;
	};
	const fail = (): never => {
		throw new SyntaxError(`Unexpected input at ${at}`);
	};
	const str = (): string => {
		const m = /^"(?:[^"\\\u0000-\u001f]|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*"/.exec(text.slice(at));
		if (!m) return fail();
		at += m[0].length;
		return JSON.parse(m[0]) as string;
	};
	const value = (depth: number): JsonNode => {
		if (depth > 512) fail();
		ws();
		const c = text[at];
		if (c === '{') {
			at++;
			const entries: Array<[string, JsonNode]> = [];
			ws();
			if (text[at] === '}') return at++, { kind: 'object', entries };
			for (;;) {
				ws();
				const key = str();
				ws();
				if (text[at++] !== ':') fail();
				entries.push([key, value(depth + 1)]);
				ws();
				const next = text[at++];
				if (next === '}') return { kind: 'object', entries };
				if (next !== ',') fail();
			}
		}
		if (c === '[') {
			at++;
			const items: JsonNode[] = [];
			ws();
			if (text[at] === ']') return at++, { kind: 'array', items };
			for (;;) {
				items.push(value(depth + 1));
				ws();
				const next = text[at++];
				if (next === ']') return { kind: 'array', items };
				if (next !== ',') fail();
			}
		}
		if (c === '"') return { kind: 'string', value: str() };
		for (const [word, node] of [['true', { kind: 'boolean', value: true }], ['false', { kind: 'boolean', value: false }], ['null', { kind: 'null' }]] as const) {
			if (text.startsWith(word, at)) return (at += word.length), node;
		}
		const m = /^-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/.exec(text.slice(at));
		if (!m) return fail();
		at += m[0].length;
		return { kind: 'number', text: m[0] };
	};
	try {
		const root = value(0);
		ws();
		return at === text.length ? root : null;
	} catch {
		return null;
	}
}

/** The closed form of an object or array: "{3}" / "[2]". */
export function jsonSummary(node: JsonNode): string {
	return node.kind === 'object' ? `{${node.entries.length}}` : node.kind === 'array' ? `[${node.items.length}]` : '';
}

/** A scalar as it is written in JSON. */
export function jsonScalarText(node: JsonNode): string {
	switch (node.kind) {
		case 'string':
			return JSON.stringify(node.value);
		case 'number':
			return node.text;
		case 'boolean':
			return String(node.value);
		case 'null':
			return 'null';
		default:
			return jsonSummary(node);
	}
}
