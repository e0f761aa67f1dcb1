/**
 * When Enter takes the completion on offer instead of starting a new line: only
 * when taking it changes the text, or when the user moved into the list. A
 * completion that equals the word already typed would otherwise swallow the
 * newline ("plain" + Enter must give a new line, not "plain" again).
 */
export function enterAcceptsCompletion(options: { typed: string; label: string; moved: boolean }): boolean {
	if (options.moved) return true;
	return options.label !== options.typed;
}

/** The word being completed: the identifier characters before the cursor, after the last dot. */
export function typedWord(textBeforeCursor: string): string {
	return /[\w$]*$/.exec(textBeforeCursor)?.[0] ?? '';
}
