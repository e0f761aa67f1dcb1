/**
 * The warnings a result carries: what the engine or the back end wants the
 * user to know about the rows shown (characters it could not convert, a
 * document cap it applied). They belong to the result, so they are shown
 * beside it and written to the tab's run log.
 */

/** The result's warning texts, in the order sent, blank and repeated ones left out. */
export function resultWarnings(result: unknown): string[] {
	const list = (result as { warnings?: unknown } | null | undefined)?.warnings;
	if (!Array.isArray(list)) return [];
	const seen = new Set<string>();
	const out: string[] = [];
	for (const item of list) {
		if (typeof item !== 'string') continue;
		const text = item.trim();
		if (text === '' || seen.has(text)) continue;
		seen.add(text);
		out.push(text);
	}
	return out;
}

/** One run-log line per warning, after the given stamp. */
export function warningLogLines(result: unknown, stamp: string): string[] {
	return resultWarnings(result).map((w) => `${stamp} Warning: ${w}`);
}
