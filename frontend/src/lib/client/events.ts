/** Native events ("area://topic"), for any window. */
import { getBridge, type NativeEventMessage, type Unlisten } from '$lib/native/bridge';

export type NativeEvent<T> = NativeEventMessage<T>;

export async function listen<T = unknown>(
	eventName: string,
	handler: (event: NativeEvent<T>) => void
): Promise<Unlisten> {
	const bridge = getBridge();
	if (!bridge) throw new Error(`The desktop runtime is not available (event "${eventName}")`);
	return bridge.listen<T>(eventName, handler);
}
