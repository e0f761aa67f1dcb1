import { invokeQuiet } from '$lib/client/invoke';
import { listen } from '$lib/client/events';
import type { ChatMessage, ChatResponse, Conversation, StreamEvent } from '$lib/assistant/chat';
import type { ProviderType } from '$lib/assistant/providers';

export interface ChatRequest {
	conversation_id?: string;
	stream_id: string;
	provider_type: ProviderType;
	provider_config_id?: string;
	model: string;
	message: string;
	connection_id?: string;
	database?: string;
}

/** The chat commands and the stream events of one turn; failures reach the caller. */
export const assistantChatService = {
	send: (request: ChatRequest) => invokeQuiet<ChatResponse>('assistant_chat_send', { request }),
	cancel: (streamId: string) => invokeQuiet<boolean>('assistant_streams_cancel', { streamId }),
	conversations: (connectionId?: string, database?: string) =>
		invokeQuiet<Conversation[]>('assistant_conversations_list', { connectionId, database }),
	messages: (conversationId: string) =>
		invokeQuiet<ChatMessage[]>('assistant_conversations_messages_list', { conversationId }),
	/** The core's answer: may this statement run on the connection without asking first? */
	runsWithoutAsking: (connectionId: string, statement: string) =>
		invokeQuiet<{ runs_without_asking: boolean; reason: string | null }>('assistant_statement_runs_without_asking', {
			connectionId,
			statement
		}),
	remove: (conversationId: string) => invokeQuiet<null>('assistant_conversations_delete', { conversationId }),
	subscribe: (streamId: string, handler: (event: StreamEvent) => void) =>
		listen<StreamEvent>(`assistant://stream/${streamId}`, (e) => handler(e.payload))
};
