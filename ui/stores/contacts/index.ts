// The contact list and the queue of the user's outgoing contact requests.

export * from "./contactsStore";
export * from "./contactRequestQueue";
export * from "./outgoingRequests";
