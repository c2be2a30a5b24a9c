// Who is typing, read by the views that show it.

export * from "./typingStore";
export * from "./useTyping";
