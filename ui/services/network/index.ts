// The session orchestrator and the object it gives the views.

export * from "./areas";
export * from "./networkContext";
export * from "./session";
export * from "./NetworkProvider";
