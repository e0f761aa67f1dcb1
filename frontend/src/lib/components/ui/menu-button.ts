export interface MenuEntry {
	label: string;
	onSelect: () => void;
	/** A line drawn above the entry. */
	separatorBefore?: boolean;
}

/** The button that opens the menu: the same on the stand-in and on the menu's own trigger. */
export interface MenuTrigger {
	class: string;
	label: string;
	title?: string;
	testId?: string;
}
