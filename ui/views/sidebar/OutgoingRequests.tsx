// The user's own contact requests that wait for an answer, each with a way
// to take it back. Without this list a request to a peer that is offline or
// gone is repeated for the whole session and shown nowhere.

import { Clock } from "lucide-react";
import { memo, useMemo } from "react";
import { displayNameOrUnknown } from "../../stores/messages";
import { cancelOutgoingContactRequest, outgoingContactRequests, type OutgoingRequest } from "../../stores/contacts";
import { useContactRequestsVersion, useContactsVersion } from "../common/useStores";

/** What stands beside a pending request: the re-sends made, or that it waits for a channel. */
export function outgoingRequestState(request: Pick<OutgoingRequest, "attempts">): string {
  return request.attempts === null ? "requested" : `waiting... (${request.attempts})`;
}

export function outgoingRequestLabel(request: Pick<OutgoingRequest, "peerId" | "displayName">, nameOf: (peerId: string) => string): string {
  return request.displayName !== "" ? request.displayName : nameOf(request.peerId);
}

/** Stateless: the list as given; the sidebar passes the stores' list and the cancel. */
export const OutgoingRequestList = memo(function OutgoingRequestList({
  requests,
  onCancel,
  nameOf,
}: {
  requests: readonly OutgoingRequest[];
  onCancel: (peerId: string) => void;
  nameOf: (peerId: string) => string;
}) {
  if (requests.length === 0) return null;
  return (
    <section aria-label="Sent contact requests">
      <h3 className="mt-3 flex items-center gap-1.5 px-3 pb-1 text-[0.7rem] uppercase tracking-wide text-text-subtle">
        <Clock className="size-3" aria-hidden="true" />
        sent requests
      </h3>
      {requests.map((request) => (
        <div key={request.peerId} data-testid="outgoing-request-row" className="flex items-center gap-2 px-3 py-1 text-xs">
          <span className="min-w-0 flex-1 truncate" title={request.peerId}>
            {outgoingRequestLabel(request, nameOf)}
          </span>
          <span className="shrink-0 text-text-subtle">{outgoingRequestState(request)}</span>
          <button
            type="button"
            aria-label={`Cancel contact request to ${request.peerId.slice(0, 8)}`}
            onClick={() => onCancel(request.peerId)}
            className="shrink-0 rounded px-1.5 py-0.5 text-status-danger hover:bg-surface-2"
          >
            cancel
          </button>
        </div>
      ))}
    </section>
  );
});

/** The list read from the page's contact list and request queue. */
export const OutgoingRequests = memo(function OutgoingRequests() {
  const contactsVersion = useContactsVersion();
  const requestsVersion = useContactRequestsVersion();
  const requests = useMemo(() => {
    void contactsVersion;
    void requestsVersion;
    return outgoingContactRequests();
  }, [contactsVersion, requestsVersion]);
  return (
    <OutgoingRequestList
      requests={requests}
      nameOf={displayNameOrUnknown}
      onCancel={(peerId) => void cancelOutgoingContactRequest(peerId)}
    />
  );
});
