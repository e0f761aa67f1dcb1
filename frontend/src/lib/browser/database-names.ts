/** When the database picker's rename and drop may go ahead. */

/** A rename needs a non-blank name other than the old one. */
export function canRenameDatabase(from: string, to: string): boolean {
	const name = to.trim();
	return name !== '' && name !== from;
}

/** A drop goes ahead only when the typed text is the name exactly (no trimming, same case). */
export function canDropDatabase(name: string, typed: string): boolean {
	return typed === name;
}
